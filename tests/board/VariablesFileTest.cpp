// --variables FILE: the variable store at power-on. A good file seeds the store the image reads
// (its report and JSON list what it read, made and deleted); a bad one is exit 2 with one line
// naming the entry and the field. Each entry must be a variable SetVariable would store (UEFI
// 2.10 section 8.2.4).
#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "BoardFixture.h"
#include "board/programs/VariablesFile.h"

namespace {

using boardtest::ScratchDir;

// A GUID in registry form is stored with its first three fields little-endian.
TEST(VariablesFile, AGoodFileGivesEachVariableInOrder) {
  std::vector<board::Variable> Got;
  std::string Error;
  ASSERT_TRUE(board::ParseVariables(
      R"({"variables": [
            {"name": "Lang", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
             "attributes": ["NV", "BS", "RT"], "data": "656e6700"},
            {"name": "B\u00e9", "guid": "6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11",
             "attributes": 2, "data": "FF"}]})",
      Got, Error))
      << Error;
  ASSERT_EQ(2U, Got.size());
  EXPECT_EQ(u"Lang", Got[0].Name);
  const board::GuidBytes Global = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                   0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  EXPECT_EQ(Global, Got[0].Vendor);
  EXPECT_EQ(7U, Got[0].Attributes);
  EXPECT_EQ((std::vector<uint8_t>{0x65, 0x6E, 0x67, 0x00}), Got[0].Data);
  EXPECT_EQ(u"B\u00E9", Got[1].Name);
  EXPECT_EQ(2U, Got[1].Attributes);
  EXPECT_EQ(std::vector<uint8_t>{0xFF}, Got[1].Data);
}

// Each bad file and the words its error must carry.
TEST(VariablesFile, ABadFileNamesTheEntryAndTheField) {
  const std::string G = R"("guid": "6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11")";
  const struct {
    std::string Text, Error;
  } CASES[] = {
      {"{", "not JSON"},
      {"[]", "not an object with the one field \"variables\""},
      {R"({"variables": [], "more": 1})", "the one field"},
      {R"({"variables": [7]})", "entry 1 is not an object"},
      {R"({"variables": [{"name": "", )" + G + R"(, "attributes": ["BS"], "data": "00"}]})",
       "entry 1 \"name\""},
      {R"({"variables": [{"name": "A", "guid": "6D0C49A4", "attributes": ["BS"], "data": "00"}]})",
       "entry 1 \"guid\" is not a GUID"},
      {R"({"variables": [{"name": "A", )" + G + R"(, "attributes": ["XX"], "data": "00"}]})",
       "entry 1 \"attributes\""},
      {R"({"variables": [{"name": "A", )" + G + R"(, "attributes": 64, "data": "00"}]})",
       "entry 1 \"attributes\""},
      {R"({"variables": [{"name": "A", )" + G + R"(, "attributes": ["BS"], "data": "0"}]})",
       "entry 1 \"data\""},
      {R"({"variables": [{"name": "A", )" + G + R"(, "attributes": ["BS"], "data": ""}]})",
       "entry 1 \"data\""},
      {R"({"variables": [{"name": "A", )" + G + R"(, "attributes": ["NV"], "data": "00"}]})",
       "entry 1 has no access attribute"},
      {R"({"variables": [{"name": "A", )" + G + R"(, "attributes": ["RT"], "data": "00"}]})",
       "runtime access without boot-service access: EFI_INVALID_PARAMETER"},
      {R"({"variables": [{"name": "A", )" + G +
           R"(, "attributes": ["BS"], "data": "00", "x": 1}]})",
       "entry 1 has the unknown field \"x\""},
      {R"({"variables": [{"name": "A", )" + G + R"(, "attributes": ["BS"], "data": "00"},
                         {"name": "A", )" +
           G + R"(, "attributes": ["BS"], "data": "01"}]})",
       "entry 2 repeats the name and GUID"},
  };
  for (const auto &Case : CASES) {
    std::vector<board::Variable> Got;
    std::string Error;
    EXPECT_FALSE(board::ParseVariables(Case.Text, Got, Error)) << Case.Text;
    EXPECT_THAT(Error, testing::HasSubstr(Case.Error)) << Case.Text;
    EXPECT_EQ(std::string::npos, Error.find('\n'));
  }
}

void Write(const std::string &Path, const std::string &Text) { std::ofstream(Path) << Text; }

// The image reads the seeded "Seeded" (DE AD BE EF, BS|RT) and returns EFI_SUCCESS only when it
// read those bytes; it makes "Made" and deletes "Doomed", and the report and the JSON say so.
TEST(VariablesFile, TheImageReadsTheSeededStoreAndTheReportSaysWhatChanged) {
  const ScratchDir Scratch;
  Write(Scratch.File("vars.json"),
        R"({"variables": [
              {"name": "Seeded", "guid": "6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11",
               "attributes": ["BS", "RT"], "data": "DEADBEEF"},
              {"name": "Doomed", "guid": "6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11",
               "attributes": ["NV", "BS"], "data": "00"}]})");
  const auto R =
      boardtest::RunBoard({std::string(MISBEHAVE_DIR) + "/reads-seeded.efi", "--variables",
                           Scratch.File("vars.json"), "--json", Scratch.File("out.json")});
  EXPECT_EQ(0, R.Exit) << R.Output;
  EXPECT_THAT(R.Output, testing::HasSubstr("Variables 2 at power-on, 2 at the end; 3 reads and "
                                           "writes\n"
                                           "          GetVariable \"Seeded\" "
                                           "6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11: EFI_SUCCESS, "
                                           "4 bytes, BS|RT\n"));
  EXPECT_THAT(R.Output,
              testing::HasSubstr("made \"Made\" 6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11 BS, 1 byte"));
  EXPECT_THAT(R.Output,
              testing::HasSubstr("deleted \"Doomed\" 6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11"));
  std::ifstream Json(Scratch.File("out.json"));
  const auto Parsed = nlohmann::json::parse(Json);
  ASSERT_EQ(2U, Parsed["variables"]["atPowerOn"].size());
  ASSERT_EQ(2U, Parsed["variables"]["atEnd"].size());
  EXPECT_EQ("Made", Parsed["variables"]["atEnd"][1]["name"]);
  EXPECT_EQ("01", Parsed["variables"]["atEnd"][1]["data"]);
  EXPECT_EQ(3U, Parsed["variables"]["accesses"].size());
}

// A bad file, a missing one and a directory are exit 2, one line, before anything boots.
TEST(VariablesFile, ABadFileIsExitTwoInOneLine) {
  const ScratchDir Scratch;
  Write(Scratch.File("bad.json"), R"({"variables": [{"name": "A"}]})");
  const std::string Image = std::string(MISBEHAVE_DIR) + "/reads-seeded.efi";
  const struct {
    std::string File, Error;
  } CASES[] = {{Scratch.File("bad.json"), ": entry 1 \"guid\" is not a GUID"},
               {Scratch.File("missing.json"), ": not a regular file"},
               {Scratch.Path(), ": not a regular file"}};
  for (const auto &Case : CASES) {
    const auto R = boardtest::RunBoard({Image, "--variables", Case.File});
    EXPECT_EQ(2, R.Exit) << R.Output;
    EXPECT_THAT(R.Output, testing::StartsWith("efi-board: --variables " + Case.File + Case.Error));
    EXPECT_EQ(1, std::count(R.Output.begin(), R.Output.end(), '\n')) << R.Output;
  }
}

} // namespace

namespace {

// A file that is no JSON names the line and the column the parser stopped at (1-based).
TEST(VariablesFile, NotJsonNamesLineAndColumn) {
  struct Case {
    std::string Text, Error;
  };
  for (const Case &C : std::vector<Case>{
           {"{", "not JSON at line 1, column 2: "},
           {"{\"variables\": [\n  {\"name\": \"Lang\", x}\n]}", "not JSON at line 2, column 20: "},
           {"\n\n   ]", "not JSON at line 3, column 4: "},
       }) {
    std::vector<board::Variable> Got;
    std::string Error;
    EXPECT_FALSE(board::ParseVariables(C.Text, Got, Error));
    EXPECT_EQ(0u, Error.rfind(C.Error, 0)) << Error;
  }
}

// "data" as text: {"text": ...} is its UTF-8 bytes as they stand, {"ucs2": ...} its CHAR16 code
// units little-endian (UEFI 2.10 section 2.3.1); neither adds a null, "\u0000" writes one.
TEST(VariablesFile, DataAsText) {
  const std::string Head =
      R"({"variables": [{"name": "A", "guid": "6D0C49A4-3E5B-4F57-9D19-2A8E0D6B7C11", )"
      R"("attributes": ["BS"], "data": )";
  struct Case {
    std::string Data;
    std::vector<uint8_t> Bytes; // empty: refused
  };
  for (const Case &C : std::vector<Case>{
           {R"({"text": "eng\u0000"})", {0x65, 0x6E, 0x67, 0x00}},
           {R"({"text": "é"})", {0xC3, 0xA9}},
           {R"({"ucs2": "Hi"})", {0x48, 0x00, 0x69, 0x00}},
           {R"({"ucs2": "é\u0000"})", {0xE9, 0x00, 0x00, 0x00}},
           {R"({"ucs2": "\u2190"})", {0x90, 0x21}},
           {R"({"text": ""})", {}},               // no byte at all
           {R"({"utf16": "Hi"})", {}},            // no such form
           {R"({"text": "a", "ucs2": "b"})", {}}, // one form only
           {R"({"text": 5})", {}},
           {R"({"ucs2": "\ud83d\ude00"})", {}}, // outside the Basic Multilingual Plane
       }) {
    std::vector<board::Variable> Got;
    std::string Error;
    const bool Read = board::ParseVariables(Head + C.Data + "}]}", Got, Error);
    EXPECT_EQ(!C.Bytes.empty(), Read) << C.Data << ": " << Error;
    if (Read) {
      EXPECT_EQ(C.Bytes, Got.at(0).Data) << C.Data;
    } else {
      EXPECT_THAT(Error, ::testing::HasSubstr("entry 1 \"data\" is not at least one byte as hex "
                                              "pairs (\"DEADBEEF\"), {\"text\": \"...\"}"))
          << C.Data;
    }
  }
}

} // namespace
