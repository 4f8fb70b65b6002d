/*
 * Gives the media tests image files on disk, a way to run command-line tools on them, and
 * callbacks that let the code under test read them. A test makes a Scratch first, names its images
 * through it, fills them with the file helpers or a tool started by Run or MustRun, and passes the
 * path to BlocksOf or VolumeOf. The callbacks of one call share a single open descriptor, which
 * lives as long as a copy of them does. The folder goes, with all in it, when the Scratch is
 * destroyed.
 */
#include "MediaFixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

extern char **environ;

namespace mediatest {

Scratch::Scratch() {
  // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
  // Pattern holds the real folder name afterwards.
  std::string Pattern = std::filesystem::temp_directory_path() / "media-test.XXXXXX";
  if (mkdtemp(Pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  Dir = Pattern;
}

Scratch::~Scratch() {
  // The overload taking an error_code reports failure without throwing, which a destructor must
  // not do.
  std::error_code Ignored;
  std::filesystem::remove_all(Dir, Ignored);
}

// Returns -1 when the pipes or the program cannot be set up and when a signal ended the child.
// Output is appended to, not cleared, so a string used for two runs holds the text of both.
int Run(const std::vector<std::string> &Argv, std::string &Output, const std::string &Input) {
  int In[2], Out[2];
  if (pipe(In) != 0 || pipe(Out) != 0)
    return -1;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
  posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, Out[1], 2);
  // The child must not keep the write end of its own input, or it would never see that input end.
  posix_spawn_file_actions_addclose(&Actions, In[1]);
  posix_spawn_file_actions_addclose(&Actions, Out[0]);
  std::vector<char *> Args;
  for (const auto &Arg : Argv)
    Args.push_back(const_cast<char *>(Arg.c_str()));
  Args.push_back(nullptr);
  // The disk tools live in /usr/sbin, which a user's PATH may lack.
  std::vector<std::string> Environment;
  // The inherited PATH is left out because a new one is appended below; two entries would leave it
  // open which one counts.
  for (char **At = environ; *At != nullptr; At++) {
    if (std::string(*At).rfind("PATH=", 0) != 0)
      Environment.emplace_back(*At);
  }
  const char *Path = std::getenv("PATH");
  Environment.push_back(std::string("PATH=") + (Path ? Path : "/usr/bin:/bin") +
                        ":/usr/sbin:/sbin");
  // mtools: no configuration file of the user's, and no check of the disk's geometry.
  Environment.push_back("MTOOLSRC=/dev/null");
  Environment.push_back("MTOOLS_SKIP_CHECK=1");
  // Pointers are taken only once Environment is complete, since a growing vector moves its
  // strings.
  std::vector<char *> Env;
  for (auto &Entry : Environment)
    Env.push_back(Entry.data());
  Env.push_back(nullptr);
  pid_t Child = 0;
  const int Spawned = posix_spawnp(&Child, Args[0], &Actions, nullptr, Args.data(), Env.data());
  posix_spawn_file_actions_destroy(&Actions);
  // The parent gives up the child's ends: while it held Out[1], the read loop below would never
  // reach end of file.
  close(In[0]);
  close(Out[1]);
  if (Spawned != 0) {
    close(In[1]);
    close(Out[0]);
    Output = "cannot start " + Argv[0];
    return -1;
  }
  if (!Input.empty() && write(In[1], Input.data(), Input.size()) < 0)
    Output = "cannot write to " + Argv[0];
  close(In[1]);
  char Buffer[4096];
  ssize_t Got;
  // Output is drained before waitpid, because a child that fills the pipe blocks until someone
  // reads and would never exit.
  while ((Got = read(Out[0], Buffer, sizeof Buffer)) > 0)
    Output.append(Buffer, static_cast<size_t>(Got));
  close(Out[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string MustRun(const std::vector<std::string> &Argv, const std::string &Input) {
  std::string Output;
  const int Exit = Run(Argv, Output, Input);
  // EXPECT rather than ASSERT, as gtest's ASSERT macros return without a value and fit only void
  // functions.
  EXPECT_EQ(0, Exit) << Argv[0] << ": " << Output;
  return Output;
}

void MakeFile(const std::string &Path, uint64_t Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  // Writing one byte at the last position sets the length, and the skipped bytes read as zero: for
  // 4 MiB the byte goes to offset 4,194,303.
  Out.seekp(static_cast<std::streamoff>(Bytes) - 1);
  Out.put('\0');
}

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> Bytes(static_cast<size_t>(In.tellg()));
  In.seekg(0);
  In.read(reinterpret_cast<char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  return Bytes;
}

void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
}

void CopyInto(const std::string &Disk, uint64_t Offset, const std::string &Volume) {
  std::vector<uint8_t> Bytes = ReadFile(Disk);
  const std::vector<uint8_t> Part = ReadFile(Volume);
  // A volume that does not fit ends the function here, before Disk is rewritten.
  ASSERT_LE(Offset + Part.size(), Bytes.size()) << Volume << " does not fit in " << Disk;
  std::copy(Part.begin(), Part.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(Offset));
  WriteFile(Disk, Bytes);
}

namespace {
// Owns one descriptor. It is held by shared_ptr so that copied callbacks share it and the last one
// closes it.
struct Fd {
  int Value;
  explicit Fd(int V) : Value(V) {}
  ~Fd() {
    if (Value >= 0)
      close(Value);
  }
};
} // namespace

board::BlockReader BlocksOf(const std::string &Path, uint32_t BlockSize) {
  auto File = std::make_shared<Fd>(open(Path.c_str(), O_RDONLY));
  return [File, BlockSize](uint64_t Lba, uint64_t Count, uint8_t *Into) {
    const uint64_t Bytes = Count * BlockSize;
    // A short read counts as failure, so a range running past the file's end returns false.
    return pread(File->Value, Into, Bytes, static_cast<off_t>(Lba * BlockSize)) ==
           static_cast<ssize_t>(Bytes);
  };
}

board::VolumeIo VolumeOf(const std::string &Path, uint64_t Offset, uint64_t Bytes, bool Write) {
  auto File = std::make_shared<Fd>(open(Path.c_str(), Write ? O_RDWR : O_RDONLY));
  board::VolumeIo Io;
  Io.Bytes = Bytes;
  Io.Read = [File, Offset, Bytes](uint64_t At, uint64_t Size, uint8_t *Into) {
    // At is checked first so that Bytes - At cannot wrap, and no sum of At and Size is formed that
    // could overflow. With Bytes 100 and At 90, a Size of 20 fails against the 10 left.
    return At <= Bytes && Size <= Bytes - At &&
           pread(File->Value, Into, Size, static_cast<off_t>(Offset + At)) ==
               static_cast<ssize_t>(Size);
  };
  if (Write) {
    Io.Write = [File, Offset, Bytes](uint64_t At, uint64_t Size, const uint8_t *From) {
      return At <= Bytes && Size <= Bytes - At &&
             pwrite(File->Value, From, Size, static_cast<off_t>(Offset + At)) ==
                 static_cast<ssize_t>(Size);
    };
  }
  return Io;
}

std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (const char16_t C : Text) {
    if (C < 0x80) {
      Out.push_back(static_cast<char>(C));
    } else if (C < 0x800) {
      // The shift binds tighter than the OR: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      Out.push_back(static_cast<char>(0xC0 | C >> 6));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      Out.push_back(static_cast<char>(0xE0 | C >> 12));
      Out.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Out;
}

// Widens each char to one unit without decoding, so the text must be ASCII.
std::u16string Utf16(const std::string &Ascii) { return {Ascii.begin(), Ascii.end()}; }

} // namespace mediatest
