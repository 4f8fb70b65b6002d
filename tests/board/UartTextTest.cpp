// What the UART sent, as text (escaped as every byte from the image is: Printable): the characters
// a UARTDR write sends (PL011 TRM 3.3.8: only with UARTEN and TXE set), the write that goes nowhere
// named with that rule, the trace naming every PL011 register, and the Serial section's verdict on
// a UART the image never programmed.
#include <gmock/gmock.h>

#include <sstream>

#include "BoardFixture.h"
#include "board/report/Report.h"
#include "board/soc/Pl011.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// PL011 TRM table 3-1: every register by its name; offsets between registers have none.
TEST(UartText, EveryRegisterHasItsName) {
  struct Case {
    uint64_t Offset;
    const char *Name;
  };
  for (const Case &C : std::vector<Case>{
           {0x000, "UARTDR"},
           {0x004, "UARTRSR/UARTECR"},
           {0x018, "UARTFR"},
           {0x020, "UARTILPR"},
           {0x024, "UARTIBRD"},
           {0x028, "UARTFBRD"},
           {0x02C, "UARTLCR_H"},
           {0x030, "UARTCR"},
           {0x034, "UARTIFLS"},
           {0x038, "UARTIMSC"},
           {0x03C, "UARTRIS"},
           {0x040, "UARTMIS"},
           {0x044, "UARTICR"},
           {0x048, "UARTDMACR"},
           {0xFE0, "UARTPeriphID0"},
           {0xFEC, "UARTPeriphID3"},
           {0xFF0, "UARTPCellID0"},
           {0xFFC, "UARTPCellID3"},
       }) {
    ASSERT_NE(nullptr, board::Pl011RegisterName(C.Offset)) << C.Name;
    EXPECT_STREQ(C.Name, board::Pl011RegisterName(C.Offset));
  }
  for (uint64_t Offset : {0x008, 0x014, 0x01C, 0x04C, 0xFDC, 0xFE2, 0x1000}) {
    EXPECT_EQ(nullptr, board::Pl011RegisterName(Offset)) << Offset;
  }
}

// PL011 TRM 3.3.8: to enable transmission, the TXE bit and UARTEN bit must be set to 1. A
// character written otherwise is not sent, and the write says which bit is clear.
TEST(UartText, DataIsSentOnlyWithUartenAndTxe) {
  struct Case {
    uint32_t Cr;
    const char *Clear; // null: sent
  };
  for (const Case &C : std::vector<Case>{
           {0x301, nullptr},
           {0x101, nullptr}, // the receiver plays no part
           {0x300, "UARTCR.UARTEN is clear"},
           {0x201, "UARTCR.TXE is clear"},
           {0x000, "UARTCR.UARTEN and UARTCR.TXE are clear"},
       }) {
    board::Pl011 Uart({{board::UARTCR, C.Cr}}, board::TxfeMode::Ready, 0);
    const auto Lost = Uart.Unheeded(board::UARTDR, 'A');
    Uart.Write(board::UARTDR, 4, 0x141); // bits 11:8 are no data
    if (C.Clear == nullptr) {
      EXPECT_EQ(std::nullopt, Lost) << C.Cr;
      EXPECT_EQ("A", Uart.TakeSent().Bytes) << C.Cr;
    } else {
      ASSERT_TRUE(Lost.has_value()) << C.Cr;
      EXPECT_EQ(std::string("UARTDR written while ") + C.Clear +
                    " (PL011 TRM 3.3.8: to enable transmission, the TXE bit and UARTEN bit must "
                    "be set to 1): the character is not sent",
                *Lost);
      EXPECT_EQ("", Uart.TakeSent().Bytes) << C.Cr;
    }
    EXPECT_EQ(std::nullopt, Uart.Unheeded(board::UARTCR, 0x301)); // only data can be lost
  }
}

struct Booted {
  board::BootResult Result;
  std::string Report;
};

// uart-text writes "hi\r\n", 0xE9 and a backslash to UARTDR and programs nothing.
Booted BootUartText(const std::map<uint64_t, uint32_t> &UartPowerOn, bool Trace) {
  const board::PeImage Image = boardtest::ReadImage(std::string(MISBEHAVE_DIR) + "/uart-text.efi");
  board::BoardConfig Config;
  Config.UartRegisters = UartPowerOn;
  Booted Out{board::Boot(Image, Config), {}};
  const board::ReportInput In{"uart-text.efi", &Image, &Config, &Out.Result};
  std::ostringstream Text;
  board::WriteReport(Text, In, Trace);
  Out.Report = Text.str();
  return Out;
}

// On a UART already running 115200 8N1 (54, 16: PLL ratio 8's 100 MHz) the text goes out: the
// Serial section shows it escaped and does not call the UART programmed; the trace names UARTDR
// and each character.
TEST(UartText, SentTextInSerialSectionAndTrace) {
  const Booted B = BootUartText({{board::UARTIBRD, 54},
                                 {board::UARTFBRD, 16},
                                 {board::UARTLCR_H, 0x70},
                                 {board::UARTCR, 0x301}},
                                true);
  EXPECT_EQ("hi\r\n\xE9\\", B.Result.Runs[0].UartSent.Bytes);
  EXPECT_TRUE(board::BootClean(B.Result));
  EXPECT_THAT(B.Report, HasSubstr("          not programmed by the image: at 115200 8N1 with "
                                  "FIFOs, 0 status polls\n"));
  EXPECT_THAT(B.Report, HasSubstr("          sent 6 characters: \"hi\\x0d\\x0a\\xe9\\x5c\"\n"));
  EXPECT_THAT(B.Report, Not(HasSubstr("programmed to")));
  EXPECT_THAT(B.Report, HasSubstr("write32 0x21C0000 0x00000068  UARTDR \"h\"  (pc "));
  EXPECT_THAT(B.Report, HasSubstr("write32 0x21C0000 0x0000000A  UARTDR \"\\x0a\"  (pc "));
  EXPECT_THAT(B.Report, Not(HasSubstr("UART +")));
}

// At PL011 reset UARTEN is clear (UARTCR 0x300): nothing is sent, and each write is a problem
// naming the rule; with TXE clear the same, naming TXE.
TEST(UartText, DataWrittenWhileDisabledIsNamed) {
  const Booted Reset = BootUartText({}, false);
  EXPECT_EQ("", Reset.Result.Runs[0].UartSent.Bytes);
  const auto Problems = board::Texts(Reset.Result, board::NoteLevel::Problem);
  ASSERT_EQ(6u, Problems.size());
  EXPECT_THAT(Problems[0], HasSubstr("driver write of 0x68 at 0x21C0000 from pc 0x"));
  EXPECT_THAT(Problems[0], HasSubstr(": UARTDR written while UARTCR.UARTEN is clear (PL011 TRM "
                                     "3.3.8: to enable transmission, the TXE bit and UARTEN bit "
                                     "must be set to 1): the character is not sent"));
  EXPECT_THAT(Reset.Report, HasSubstr("          sent 0 characters; 6 UARTDR writes while the "
                                      "UART or its transmitter was disabled, not sent\n"));
  EXPECT_THAT(Reset.Report, HasSubstr("not programmed by the image: at other settings"));

  const Booted NoTx = BootUartText({{board::UARTCR, 0x001}}, false);
  EXPECT_EQ("", NoTx.Result.Runs[0].UartSent.Bytes);
  EXPECT_THAT(board::Texts(NoTx.Result, board::NoteLevel::Problem)[0],
              HasSubstr("UARTDR written while UARTCR.TXE is clear"));
}

} // namespace
