// kilto end to end: the real program in a temporary directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"
#include "tests/console_program.h"

namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::run_console_program;
using testing_support::TempDir;
using testing_support::write_file;

// Runs the built kilto program as a child process and checks what its user can observe: exit
// status, screen output and the 2054-byte configuration record. A typical test writes a text file
// into its own temporary directory, compiles it, and then reads the record's bytes or has them
// printed back as text. Fields are checked at fixed offsets, so a change of the record's layout
// has to be matched here. The last test drives the program through a pseudo-terminal by hand,
// because it must look at the terminal modes while the key is awaited.
const std::string kKilto = KILTO_BIN;

TEST(KiltoProgram, MissingTextFileEndsWithStatusOneAndLeavesTheConfiguration) {
  TempDir dir;
  // The same odd byte throughout makes damage visible: a record rewritten with default values, cut
  // short or emptied would differ from this one in the comparison at the end.
  write_file(dir.file("VELAN.CFG"), std::string(2054, '\x11'));
  auto run = run_console_program({kKilto, "nothere.txt", "VELAN.CFG"}, dir.path(), "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            "\n\nVelantrix configuration utility, 02.18.92\n"
            "\nCompile nothere.txt, creating or replacing VELAN.CFG\n"
            "\nPress return to begin processing\n"
            "Unable to open nothere.txt\n"
            "Processing terminated!\n");
  EXPECT_EQ(read_file(dir.file("VELAN.CFG")), std::string(2054, '\x11'));
}

TEST(KiltoProgram, SmallCompilePrintsTheExactTranscript) {
  TempDir dir;
  // Each kind of line has its own outcome. The comment and the blank line are not echoed, the
  // first window is echoed and refused because 17:00 is later than 08:00, and the second is
  // accepted with a one-digit hour. The refusal neither stops the run nor changes the exit status.
  write_file(dir.file("velan.txt"),
             "; node 1\n"
             "\n"
             "grace period 15\n"
             "time zone EST\n"
             "access window monday 17:00 08:00 20\n"
             "access window monday 8:00 17:00 20\n");
  auto run = run_console_program({kKilto, "velan.txt", "VELAN.CFG"}, dir.path(), "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "\n\nVelantrix configuration utility, 02.18.92\n"
            "\nCompile velan.txt, creating or replacing VELAN.CFG\n"
            "\nPress return to begin processing\n"
            "Unable to open VELAN.CFG.  Default values assumed!\n"
            "\nStart processing: velan.txt\n\n"
            "grace period 15\n"
            "time zone EST\n"
            "access window monday 17:00 08:00 20\n"
            "Start time must be before the stop time.\n"
            "access window monday 8:00 17:00 20\n");
  std::string cfg = read_file(dir.file("VELAN.CFG"));
  ASSERT_EQ(cfg.size(), 2054u);
  // Numbers in the record are little-endian: 15 minutes are 15 * 60 = 900 = 0384h, stored as 84 03
  // 00 00. The expected strings are given explicit lengths because a plain literal would end at
  // its first zero byte.
  EXPECT_EQ(cfg.substr(16, 4), std::string("\x84\x03\0\0", 4));  // 900 seconds
  EXPECT_EQ(cfg.substr(1440, 4), std::string("EST\0", 4));
  // The refused window is not counted, and the start time at offset 230 belongs to the accepted
  // one: 8 * 3600 = 28800 = 7080h, stored as 80 70 00 00.
  EXPECT_EQ(cfg.substr(1430, 2), std::string("\x01\0", 2));       // one window
  EXPECT_EQ(cfg.substr(230, 4), std::string("\x80\x70\0\0", 4));  // 08:00 = 28800
  EXPECT_FALSE(file_exists(dir.file("kilto.tmp")));
}

// A text file may come from anywhere: escape sequences in its name and lines are
// shown to the sysop as '?', with each line's own end, while the record keeps the
// bytes as they were written.
TEST(KiltoProgram, EscapesInTheTextFileAndItsNameAreShownAsQuestionMarks) {
  TempDir dir;
  // ESC ] 0 ; t BEL is the sequence that sets the window title on many terminals. Linux allows
  // such bytes in a file name, so the file really exists under this name and only its display is
  // altered.
  const std::string text_name = "v\x1b]0;t\x07.txt";
  // The literals are split after \x1b because a hex escape takes in every hex digit that follows:
  // \x1bc would be read as one character, while ESC and then the letter c are wanted.
  write_file(dir.file(text_name),
             "time zone \x1b"
             "cET\r\n"
             "access window monday 99\x1b"
             "c:00 17:00 20\n");
  auto run = run_console_program({kKilto, text_name, "VELAN.CFG"}, dir.path(), "\n");
  EXPECT_EQ(run.status, 0);
  // The carriage return before the first line's newline is kept, although it is a control
  // character too. The complaint about the time quotes bytes of the file, so it needs the same
  // replacement as the echo.
  EXPECT_EQ(run.output,
            "\n\nVelantrix configuration utility, 02.18.92\n"
            "\nCompile v?]0;t?.txt, creating or replacing VELAN.CFG\n"
            "\nPress return to begin processing\n"
            "Unable to open VELAN.CFG.  Default values assumed!\n"
            "\nStart processing: v?]0;t?.txt\n\n"
            "time zone ?cET\r\n"
            "access window monday 99?c:00 17:00 20\n"
            "Invalid time 99?c:00.  Must be 00:00 thru 23:59 inclusive.\n");
  // The five bytes are the raw ESC, c, E, T and a zero. The zero directly after T shows that the
  // carriage return of the text line did not get into the record.
  EXPECT_EQ(read_file(dir.file("VELAN.CFG")).substr(1440, 5), std::string("\x1b"
                                                                          "cET\0",
                                                                          5));
}

// The text's lines are echoed as they stand, tabs included, and file names are
// shown in the terminal's own encoding (here UTF-8), not taken for CP437 data.
TEST(KiltoProgram, TabsInLinesAndUtf8FileNamesAreShownAsTheyAre) {
  TempDir dir;
  const std::string text_name = "t\xC3\xABst.txt";  // e diaeresis, as Linux names it
  // A tab stands between keyword and value in both lines, so the 900 seconds found below also show
  // that it separates them as a space would.
  write_file(dir.file(text_name), "time zone\tEST\ngrace period\t15\n");
  auto run = run_console_program({kKilto, text_name, "caf\xC3\xA9.cfg"}, dir.path(), "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("\nCompile t\xC3\xABst.txt, creating or replacing caf\xC3\xA9.cfg\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("\nStart processing: t\xC3\xABst.txt\n\n"
                            "time zone\tEST\ngrace period\t15\n"),
            std::string::npos)
      << run.output;
  const std::string cfg = read_file(dir.file("caf\xC3\xA9.cfg"));
  ASSERT_EQ(cfg.size(), 2054u);
  EXPECT_EQ(cfg.substr(16, 4), std::string("\x84\x03\0\0", 4));  // 900 seconds
}

// A DOS text file's CP437 letters from 80h to 9Fh (9Ah is the U umlaut, 81h the
// u umlaut) are letters, not C1 controls: the echo shows every line's bytes as
// they stand, and only the C0 controls (and DEL) as '?'.
TEST(KiltoProgram, Cp437LettersInTheTextAreEchoedAsTheyStand) {
  TempDir dir;
  // The second line ends in 7Fh, 80h and 9Fh to test both sides of the boundary: DEL turns into
  // '?', while 80h and 9Fh, the two ends of the letter range, pass through.
  write_file(dir.file("t.txt"),
             "time zone M\x9aNCH\r\n"
             "path to files C:\\B\x81RO\\\x7f\x80\x9f\r\n");
  auto run = run_console_program({kKilto, "t.txt", "VELAN.CFG"}, dir.path(), "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("\nStart processing: t.txt\n\n"
                            "time zone M\x9aNCH\r\n"
                            "path to files C:\\B\x81RO\\?\x80\x9f\r\n"),
            std::string::npos)
      << run.output;
}

TEST(KiltoProgram, EmptyNonTerminalInputStillProceeds) {
  TempDir dir;
  write_file(dir.file("velan.txt"), "quiet mode\n");
  // With empty input, reading the key meets end of file at once. That counts as the go-ahead, so a
  // run from a script with nothing on standard input neither hangs nor gives up.
  auto run = run_console_program({kKilto, "velan.txt", "VELAN.CFG"}, dir.path(), "");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("\nStart processing: velan.txt\n\nquiet mode\n"), std::string::npos);
  EXPECT_EQ(read_file(dir.file("VELAN.CFG")).size(), 2054u);
}

TEST(KiltoProgram, PrintedTextCompilesBackToTheSameBytes) {
  TempDir dir;
  // The sample is extended with a path lacking its final separator, a window one minute long that
  // starts at midnight, and a day word that is no weekday. The test does not say what becomes of
  // each line; it asks that whatever the first compile stored survives being printed and compiled
  // again.
  write_file(dir.file("velan.txt"), read_file(std::string(SOURCE_DIR) + "/samples/velan.txt") +
                                        "quiet mode\n"
                                        "path to files C:\\BBS\n"
                                        "access window funday 08:00 09:00 1\n"
                                        "access window friday 00:00 00:01 7\n");
  // Adds 26 limits, for levels 0 to 25. Each pass reads the file and writes it back whole with one
  // more line, so the earlier lines are kept.
  for (int i = 0; i < 26; ++i) {
    write_file(dir.file("velan.txt"),
               read_file(dir.file("velan.txt")) + "session limit " + std::to_string(i) + " 9\n");
  }
  ASSERT_EQ(run_console_program({kKilto, "velan.txt", "FIRST.CFG"}, dir.path()).status, 0);
  auto printed = run_console_program({kKilto, "--print", "FIRST.CFG"}, dir.path());
  ASSERT_EQ(printed.status, 0);
  // The output is saved as it stands and fed to the compiler, so the banner must not be in it,
  // where it would be taken for configuration lines.
  EXPECT_EQ(printed.output.find("Velantrix configuration utility"), std::string::npos);
  write_file(dir.file("printed.txt"), printed.output);
  ASSERT_EQ(run_console_program({kKilto, "printed.txt", "SECOND.CFG"}, dir.path()).status, 0);
  std::string first = read_file(dir.file("FIRST.CFG"));
  // Two empty records would be equal as well, so the size is settled first. The comparison then
  // covers the whole record and not just the fields that get printed.
  ASSERT_EQ(first.size(), 2054u);
  EXPECT_EQ(read_file(dir.file("SECOND.CFG")), first) << printed.output;
}

// What the sysop reads from --print, pinned whole and written by hand from the
// keyword language: minutes for the grace period, the weekday words, a path with
// its separator, a negative level and a negative session limit as given, the
// node count standing for "multinode system".
TEST(KiltoProgram, PrintedTextOfAFullConfigurationIsExactlyTheKeywordLines) {
  // Printing follows its own order, not that of the text: the paths lead the first input but come
  // after quiet mode in the output. Values are normalised on the way: C:\RA gains a backslash,
  // /srv/ra/ gains no second slash, and SATURDAY becomes lower case. A node count of 4 takes the
  // place of the multinode line, which appears only in the last case, where no count is given.
  // There a grace period of 0 is printed as 0 and not as the default 10.
  const struct {
    const char* name;
    const char* text;
    const char* printed;
  } cases[] = {
      {"every keyword",
       "; node 1 of the board\n"
       "path to files /srv/bbs/tamb\n"
       "path to users.bbs C:\\RA\n"
       "path to config.ra /srv/ra/\n"
       "path to limits.ctl /srv/ra\n"
       "bbs type RA\n"
       "quiet mode\n"
       "multinode system\n"
       "number of nodes 4\n"
       "grace period 15\n"
       "maximum reservations per person 3\n"
       "permanent reservation security level 250\n"
       "time zone EST\n"
       "flag reserved session A3+\n"
       "flag shortened session B8-\n"
       "flag no session C1*\n"
       "flag regular session D2+\n"
       "access window daily 08:00 17:00 20\n"
       "access window SATURDAY 18:30 23:59 50\n"
       "access window Sunday 00:00 06:15 -5\n"
       "session limit 10 20\n"
       "session limit -1 300\n",
       "; Velantrix configuration, written back by kilto 02.18.92\n"
       "grace period 15\n"
       "maximum reservations per person 3\n"
       "permanent reservation security level 250\n"
       "time zone EST\n"
       "number of nodes 4\n"
       "quiet mode\n"
       "bbs type RA\n"
       "path to files /srv/bbs/tamb/\n"
       "path to users.bbs C:\\RA\\\n"
       "path to config.ra /srv/ra/\n"
       "path to limits.ctl /srv/ra/\n"
       "flag reserved session A3+\n"
       "flag shortened session B8-\n"
       "flag no session C1*\n"
       "flag regular session D2+\n"
       "access window daily 08:00 17:00 20\n"
       "access window saturday 18:30 23:59 50\n"
       "access window sunday 00:00 06:15 -5\n"
       "session limit 10 20\n"
       "session limit -1 300\n"},
      {"the defaults", "",
       "; Velantrix configuration, written back by kilto 02.18.92\n"
       "grace period 10\n"
       "maximum reservations per person 1\n"
       "permanent reservation security level 999999\n"},
      {"multinode without a node count", "multinode system\ngrace period 0\n",
       "; Velantrix configuration, written back by kilto 02.18.92\n"
       "grace period 0\n"
       "maximum reservations per person 1\n"
       "permanent reservation security level 999999\n"
       "multinode system\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case means that no VELAN.CFG exists beforehand, so the compile
    // starts from the default values and nothing of the previous case can show in the printed
    // text.
    TempDir dir;
    write_file(dir.file("velan.txt"), c.text);
    ASSERT_EQ(run_console_program({kKilto, "velan.txt", "VELAN.CFG"}, dir.path(), "\n").status, 0);
    auto printed = run_console_program({kKilto, "--print", "VELAN.CFG"}, dir.path());
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.output, c.printed);
  }
}

TEST(KiltoProgram, SampleConfigurationCompilesCleanly) {
  TempDir dir;
  auto run = run_console_program(
      {kKilto, std::string(SOURCE_DIR) + "/samples/velan.txt", "VELAN.CFG"}, dir.path());
  EXPECT_EQ(run.status, 0);
  // A refused line leaves the exit status at 0, so the status alone would not show that every line
  // of the sample was accepted. The search is for exact text, hence the two spellings of one word.
  for (const char* complaint : {"Inavlid", "Invalid", "Start time", "Warning", "Unable to save"}) {
    EXPECT_EQ(run.output.find(complaint), std::string::npos) << complaint;
  }
  std::string cfg = read_file(dir.file("VELAN.CFG"));
  ASSERT_EQ(cfg.size(), 2054u);
  // 10 * 60 = 600 = 0258h, low byte first.
  EXPECT_EQ(cfg.substr(16, 4), std::string("\x58\x02\0\0", 4));  // 10 minutes
}

TEST(KiltoProgram, UnknownOptionFailsAndCreatesNothing) {
  TempDir dir;
  write_file(dir.file("velan.txt"), "quiet mode\n");
  // A usable text file and a record name follow the unknown option, so nothing but the option can
  // account for the failure.
  auto run = run_console_program({kKilto, "--force", "velan.txt", "VELAN.CFG"}, dir.path());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("unknown option --force"), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("VELAN.CFG")));
}

// On a terminal kilto takes one key without echo and restores the modes after.
TEST(KiltoProgram, OnATerminalOneKeyStartsAndTheModesComeBack) {
  TempDir dir;
  write_file(dir.file("velan.txt"), "quiet mode\n");
  int master = -1;
  // forkpty gives the child a new terminal as its standard input, output and error, and the parent
  // the master end, through which the test reads the screen and types.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child is a copy of the test process, so after a failed chdir or execl it has to leave
    // through _exit; returning would carry on with the tests in a second process. Status 127 then
    // fails the exit check in the parent.
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    execl(kKilto.c_str(), kKilto.c_str(), "velan.txt", "VELAN.CFG", nullptr);
    _exit(127);
  }
  std::string seen;
  // Collects output in seen until the text turns up anywhere in it, so text that has already
  // arrived is found without another read. Each poll waits up to 10 seconds; a timeout, an end of
  // file or a read error gives false.
  auto read_until = [&](const std::string& text) {
    char buffer[512];
    while (seen.find(text) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(read_until("Press return to begin processing"));
  // It is waiting for the key: the record is not written yet, and the terminal is
  // seen out of echo (a pty master reads its slave's modes) before the key goes.
  ASSERT_TRUE(read_until("\n")) << seen;
  EXPECT_FALSE(file_exists(dir.file("VELAN.CFG")));
  bool quiet = false;
  // Looks every 10 ms, at most 1000 times, so for about 10 seconds. A key sent while ECHO is still
  // set would be echoed by the terminal itself and fail the check for '#' below.
  for (int i = 0; i < 1000 && !quiet; ++i) {
    termios waiting{};
    ASSERT_EQ(tcgetattr(master, &waiting), 0);
    quiet = !(waiting.c_lflag & ECHO);
    if (!quiet) usleep(10 * 1000);
  }
  ASSERT_TRUE(quiet) << "the terminal never left echo";
  // No newline follows the key. In canonical mode the terminal would hold a lone '#' back until
  // the line ended, so the compile starting at all shows that single keys are read.
  ASSERT_EQ(write(master, "#", 1), 1);
  EXPECT_TRUE(read_until("quiet mode")) << seen;
  int wstatus = 0;
  // Waiting for the exit first makes the modes read below the ones kilto leaves behind, not those
  // it uses while it runs.
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  termios modes{};
  ASSERT_EQ(tcgetattr(master, &modes), 0);
  EXPECT_TRUE(modes.c_lflag & ICANON);
  EXPECT_TRUE(modes.c_lflag & ECHO);
  EXPECT_EQ(seen.find("#"), std::string::npos) << "the key is not echoed: " << seen;
  EXPECT_EQ(read_file(dir.file("VELAN.CFG")).size(), 2054u);
  close(master);
}

}  // namespace
