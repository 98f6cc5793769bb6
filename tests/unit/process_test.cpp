/*
 * Runs real programs through runProcess and runStreaming and checks what comes back: captured
 * bytes, exit code or signal, error kind and message. A typical test builds a Command with the
 * small helper below, sets the fields it is about, runs it, and compares the ProcessResult with
 * text the child itself printed. Several children are shell scripts that report their own pid,
 * signal masks or descriptors through /proc, so the tests depend on Linux. Tests that change this
 * process's environment, signal state or descriptors undo that themselves, because later tests run
 * in the same process.
 */
#include "system/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvel::system {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Fields other than program and args keep their defaults, so a test that sets one more field
// varies just that.
Command command(std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// A final newline adds no empty element: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A process is gone once /proc no longer has it or it is a zombie waiting for its reaper.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the only reliable anchor. In "12 (a) b) S 1" it is the one before " S", and the state
  // letter is two characters further on.
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

// Polls for about 10 seconds. The processes it is used for are grandchildren, which this process
// cannot wait for with waitpid, and a killed process takes a moment to disappear.
bool awaitGone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessArguments, ReachTheProgramLiterally) {
  const std::vector<std::string> cases = {
      "two words", "it's", "\"double\"", "; echo injected", "$(id -u)", "`id -u`", "*",
      "a|b&c>d",   "",     "-n",         "line\nbreak",
  };
  for (const std::string& arg : cases) {
    // The brackets make the argument's boundaries visible. printf reuses its format for surplus
    // arguments, so "two words" split in two would print "[two][words]" instead of "[two words]".
    ProcessResult r = runProcess(command("printf", {"[%s]", arg}));
    ASSERT_TRUE(r.ok()) << r.errorMessage();
    EXPECT_EQ(r.output, "[" + arg + "]") << "argument: " << arg;
  }
}

TEST(ProcessArguments, NulBytesAreRefusedBeforeAnythingRuns) {
  // The explicit length 3 keeps the NUL and the 'b'; building the string from the bare literal
  // would stop after 'a'.
  ProcessResult r = runProcess(command("printf", {std::string("a\0b", 3)}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().kind(), ErrorKind::BadInput);
  EXPECT_EQ(r.exitCode, -1);
}

TEST(ProcessExit, NonZeroStatusIsAnErrorThatKeepsTheOutput) {
  ProcessResult r = runProcess(command("sh", {"-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.errorMessage(), "sh: exit status 3");
  EXPECT_EQ(r.exitCode, 3);
  // With separateStdout left unset, both streams are collected in output, in the order the shell
  // wrote them.
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_FALSE(r.status.has_value());
}

TEST(ProcessExit, DeathBySignalIsReported) {
  // $$ is the shell's own pid, so the direct child dies by the signal. There is then no exit
  // status, and exitCode stays at -1.
  ProcessResult r = runProcess(command("sh", {"-c", "echo before; kill -9 $$"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_THAT(r.errorMessage(), HasSubstr("sh: terminated by signal 9"));
  EXPECT_EQ(r.output, "before\n");
}

TEST(ProcessStart, FailuresNameTheProgramAndTheCause) {
  struct Case {
    Command cmd;
    std::string expected;
  };
  Command badDir = command("pwd");
  badDir.workDir = "/nonexistent-korvel-dir";
  // A bare name fails in the PATH lookup, while a name with a slash goes straight to exec and
  // reports its error. "/" exists but is a directory, which exec refuses with "Permission denied"
  // even for root. In the last case pwd is a valid program, so only the chdir can fail.
  const std::vector<Case> cases = {
      {command("korvel-no-such-program"), "korvel-no-such-program: executable file not found in PATH"},
      {command("/nonexistent/prog"),
       "/nonexistent/prog: start failed: exec /nonexistent/prog: No such file or directory"},
      {command("/"), "/: start failed: exec /: Permission denied"},
      {badDir, "pwd: start failed: chdir /nonexistent-korvel-dir: No such file or directory"},
  };
  for (const Case& c : cases) {
    ProcessResult r = runProcess(c.cmd);
    ASSERT_FALSE(r.ok()) << c.expected;
    EXPECT_EQ(r.errorMessage(), c.expected);
    EXPECT_EQ(r.exitCode, -1);
  }
}

TEST(ProcessStdin, BytesArriveUnchanged) {
  std::string data;
  // 7 is odd, so i * 7 runs through all 256 byte values, NUL and newline included, before
  // repeating. 4 MiB is far more than a default pipe holds: cat blocks on its output unless the
  // caller reads while it is still writing.
  for (int i = 0; i < 4 * 1024 * 1024; ++i) data.push_back(static_cast<char>(i * 7));
  Command c = command("cat");
  c.stdinData = data;
  // Output that fills the cap exactly must not count as truncated.
  c.outputCap = data.size();
  ProcessResult r = runProcess(c);
  ASSERT_TRUE(r.ok()) << r.errorMessage();
  EXPECT_FALSE(r.truncated);
  // Comparing inside EXPECT_TRUE keeps a failure from printing 4 MiB of binary data.
  EXPECT_TRUE(r.output == data);
}

TEST(ProcessStdin, WithoutDataTheProgramReadsEndOfFile) {
  // cat returns only at end of file, so "end" appears only if stdin is closed or empty, not left
  // waiting.
  ProcessResult r = runProcess(command("sh", {"-c", "cat; echo end"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "end\n");
}

TEST(ProcessStdin, AProgramThatIgnoresItsInputDoesNotHurtThePanel) {
  // Writing into a pipe nobody reads raises SIGPIPE, which would end this test process.
  Command c = command("true");
  // 8 MiB cannot fit in the pipe, so input is still unwritten when the program exits.
  c.stdinData.assign(std::size_t{8} << 20, 'x');
  ProcessResult r = runProcess(c);
  EXPECT_TRUE(r.ok());
}

TEST(ProcessEnvironment, IsCleanApartFromTheExtras) {
  ::setenv("KORVEL_TEST_LEAK", "secret", 1);
  Command c = command("env");
  c.env = {"EXTRA=1", "LANG=C.UTF-8", "WITH_EQUALS=a=b"};
  ProcessResult r = runProcess(c);
  ASSERT_TRUE(r.ok());
  std::set<std::string> seen;
  // Cutting at the first '=' reduces WITH_EQUALS=a=b to its name.
  for (const std::string& line : outputLines(r.output)) seen.insert(line.substr(0, line.find('=')));
  // PATH and HOME are not among the extras, so they come from the clean base environment. The
  // exact comparison also proves that KORVEL_TEST_LEAK stayed out.
  EXPECT_EQ(seen, (std::set<std::string>{"PATH", "LANG", "HOME", "EXTRA", "WITH_EQUALS"}));
  EXPECT_THAT(r.output, HasSubstr("PATH=" + std::string(kCleanPath) + "\n"));
  EXPECT_THAT(r.output, HasSubstr("LANG=C.UTF-8\n"));
  EXPECT_THAT(r.output, HasSubstr("WITH_EQUALS=a=b\n"));

  // The same command runs again with inheritance on: the variable now gets through, and the extras
  // still apply.
  c.inheritEnvironment = true;
  r = runProcess(c);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r.output, HasSubstr("KORVEL_TEST_LEAK=secret\n"));
  EXPECT_THAT(r.output, HasSubstr("EXTRA=1\n"));
  ::unsetenv("KORVEL_TEST_LEAK");
}

TEST(ProcessEnvironment, MalformedEntriesAreRefused) {
  // The third entry has a name and an '=', so the NUL alone makes it malformed; the length 4 keeps
  // the bytes after it.
  for (const std::string& entry : {std::string("NOEQUALS"), std::string("=value"), std::string("A=\0b", 4)}) {
    Command c = command("true");
    c.env = {entry};
    ProcessResult r = runProcess(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status.error().kind(), ErrorKind::BadInput);
  }
}

TEST(ProcessEnvironment, AnExtraPathDecidesTheLookup) {
  const testing::TempDir dir("korvel-process-");
  const std::string script = dir.string() + "/korvel-only-here";
  {
    // The inner scope closes the file before the run, since executing a file still open for
    // writing fails with "Text file busy".
    std::ofstream out(script);
    out << "#!/bin/sh\necho found\n";
  }
  ::chmod(script.c_str(), 0755);
  Command c = command("korvel-only-here");
  // The script's directory is on no other search path here, so it is found only if the lookup uses
  // the child's PATH. The script needs no PATH itself: its interpreter is absolute and echo is
  // built in.
  c.env = {"PATH=" + dir.string()};
  ProcessResult r = runProcess(c);
  ASSERT_TRUE(r.ok()) << r.errorMessage();
  EXPECT_EQ(r.output, "found\n");
}

TEST(ProcessOutput, CapKeepsTheHeadAndDrainsTheRest) {
  Command c = command("head", {"-c", "3000000", "/dev/zero"});
  c.outputCap = 1000;
  ProcessResult r = runProcess(c);
  // Success shows that reading went on past the cap. Otherwise head would block on a full pipe, or
  // die of SIGPIPE if the pipe were closed.
  ASSERT_TRUE(r.ok()) << r.errorMessage();
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output, std::string(1000, '\0'));
}

TEST(ProcessOutput, SeparateStdoutSplitsTheStreams) {
  Command c = command("sh", {"-c", "echo out; echo err >&2"});
  c.separateStdout = true;
  ProcessResult r = runProcess(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.stdoutText, "out\n");
  EXPECT_EQ(r.output, "err\n");
}

TEST(ProcessOutput, ABackgroundJobHoldingThePipeDoesNotHangTheCaller) {
  // The background sleep inherits the shell's stdout and keeps the pipe open for 100 seconds after
  // the shell has exited, so end of file cannot be the only condition for returning.
  Command c = command("sh", {"-c", "sleep 100 & echo $!"});
  c.exitDrain = 100ms;
  ProcessResult r = runProcess(c);
  ASSERT_TRUE(r.ok());
  const pid_t straggler = std::stoi(r.output);
  ::kill(straggler, SIGKILL);
}

TEST(ProcessTimeLimit, KillsTheProgramAndItsChildren) {
  struct Case {
    std::string name;
    std::string script;
    // The signal expected to end the shell itself, compared with termSignal.
    int leaderSignal;
  };
  // The second ignores SIGTERM (and so do its children), so only the SIGKILL after the grace
  // period ends it.
  const std::vector<Case> cases = {
      {"polite", "sleep 100 & echo $!; sleep 100", SIGTERM},
      {"stubborn", "trap '' TERM; sleep 100 & echo $!; sleep 100", SIGKILL},
  };
  for (const Case& tc : cases) {
    Command c = command("sh", {"-c", tc.script});
    c.timeout = 300ms;
    // For the stubborn case the SIGKILL is due about 500 ms after the start: 300 ms of time limit
    // plus 200 ms of grace.
    c.killGrace = 200ms;
    ProcessResult r = runProcess(c);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_TRUE(r.timedOut) << tc.name;
    EXPECT_EQ(r.errorMessage(), "sh: timed out after 300ms") << tc.name;
    EXPECT_EQ(r.termSignal, tc.leaderSignal) << tc.name;
    // The script prints the background pid before it sleeps, so the output survives the timeout;
    // stoi stops at the newline.
    const pid_t grandchild = std::stoi(r.output);
    EXPECT_TRUE(awaitGone(grandchild)) << tc.name << ": background child " << grandchild << " survived";
    if (!processGone(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

// Without a session of its own the program would keep the panel's controlling terminal (it
// could read from it or be stopped through it); its process group is the session's, which is
// what a time limit kills.
TEST(ProcessSession, TheProgramLeadsASessionAndGroupOfItsOwn) {
  // Fields 5 to 7 of /proc/PID/stat, after the command name in parentheses: pgrp, session, tty.
  ProcessResult r = runProcess(command("sh", {"-c",
                                              "echo $$; read -r line < /proc/$$/stat; "
                                              "set -- ${line##*) }; echo $3; echo $4; echo $5"}));
  ASSERT_TRUE(r.ok()) << r.errorMessage() << r.output;
  // The script strips the stat line up to the last ") ", which makes the state $1 and the parent
  // pid $2. Hence $3, $4 and $5 are group, session and terminal, printed after the shell's pid.
  const std::vector<std::string> fields = outputLines(r.output);
  ASSERT_EQ(fields.size(), 4U) << r.output;
  const std::string& pid = fields[0];
  EXPECT_EQ(fields[1], pid) << "process group";
  EXPECT_EQ(fields[2], pid) << "session";
  EXPECT_NE(fields[2], std::to_string(::getsid(0)));
  EXPECT_EQ(fields[3], "0") << "controlling terminal";
}

// The program starts with every signal at its default and none blocked, whatever the panel's
// thread ignores or blocks (an ignored SIGPIPE would survive exec).
TEST(ProcessSignals, TheProgramStartsWithDefaultDispositionsAndNothingBlocked) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t blocked;
  sigset_t previous;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  // The mask belongs to the calling thread, and a child inherits it from the thread that starts
  // it, so the run must happen on this same thread.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  ProcessResult r = runProcess(command("sh", {"-c", "grep -E '^Sig(Ign|Blk)' /proc/$$/status"}));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  // The mask and the SIGPIPE action are restored before this check, because a failing ASSERT
  // leaves the test at once.
  ASSERT_TRUE(r.ok()) << r.errorMessage() << r.output;
  // The masks are hexadecimal with signal n at bit n - 1. A leaked SIGUSR1 (10) would show as 200
  // here, an ignored SIGPIPE (13) as 1000 below.
  EXPECT_THAT(r.output, HasSubstr("SigBlk:\t0000000000000000\n")) << r.output;
  EXPECT_THAT(r.output, HasSubstr("SigIgn:\t0000000000000000\n")) << r.output;
}

TEST(ProcessDescriptors, TheChildInheritsNoneOfOurs) {
  const testing::TempDir dir("korvel-process-");
  const std::string file = dir.string() + "/open";
  const int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0600);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // A copy made by dup2 has no close-on-exec flag either, and its high number catches a cleanup
  // that covers only the first few descriptors.
  const int high = ::dup2(fd, 100);
  ASSERT_EQ(high, 100);
  ProcessResult r = runProcess(command("sh", {"-c", "ls /proc/$$/fd"}));
  ::close(fd);
  ::close(high);
  ASSERT_TRUE(r.ok());
  const std::vector<std::string> fds = outputLines(r.output);
  // Descriptor 3 is allowed because a shell may exec its last command in place; ls then lists
  // itself, with the directory it is reading open.
  EXPECT_THAT(fds, ::testing::IsSubsetOf({"0", "1", "2", "3"})) << r.output;
  EXPECT_THAT(fds, ::testing::Not(::testing::Contains(std::to_string(fd))));
}

TEST(ProcessWorkDir, TheProgramStartsThere) {
  const testing::TempDir dir("korvel-process-");
  Command c = command("pwd");
  c.workDir = dir.string();
  ProcessResult r = runProcess(c);
  ASSERT_TRUE(r.ok());
  // pwd prints the physical path, so symbolic links in the temporary directory's path must be
  // resolved before comparing.
  EXPECT_EQ(r.output, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessIdentity, TheChildRunsAsTheGivenUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Command c = command("sh", {"-c", "id -u; id -g; id -G; echo $HOME $USER"});
  // The empty group list matters: id -G must print just 65534, with none of root's supplementary
  // groups left over.
  c.identity = Identity{65534, 65534, {}, "nobody", "/nonexistent"};
  ProcessResult r = runProcess(c);
  ASSERT_TRUE(r.ok()) << r.errorMessage() << r.output;
  EXPECT_EQ(r.output, "65534\n65534\n65534\n/nonexistent nobody\n");
  // The switch of user must happen in the child alone.
  EXPECT_EQ(::geteuid(), 0U);
}

// ru_maxrss is a high-water mark, in KiB on Linux. It never falls, so even a brief spike that is
// freed again shows up in a later reading.
long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ProcessStreaming, LargeOutputPassesThroughBoundedMemory) {
  constexpr std::size_t kSize = std::size_t{100} << 20;
  const long before = peakResidentKiB();
  std::size_t received = 0;
  bool allZero = true;
  ProcessResult r = runStreaming(command("head", {"-c", std::to_string(kSize), "/dev/zero"}),
                                 [&](std::string_view chunk) -> Result<void> {
                                   received += chunk.size();
                                   allZero = allZero && chunk.find_first_not_of('\0') == std::string_view::npos;
                                   return {};
                                 });
  ASSERT_TRUE(r.ok()) << r.errorMessage();
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(allZero);
  // Standard output goes to the sink alone; output is left for stderr.
  EXPECT_TRUE(r.output.empty());
  // The limit is 32 MiB of growth, so holding the 100 MiB stream in memory would exceed it.
  EXPECT_LT(peakResidentKiB() - before, 32 * 1024);
}

TEST(ProcessStreaming, FeederAndStderrCapture) {
  int chunksLeft = 10;
  std::size_t received = 0;
  ProcessResult r = runStreaming(
      command("sh", {"-c", "cat; echo done >&2"}),
      [&](std::string_view chunk) -> Result<void> {
        received += chunk.size();
        return {};
      },
      [&]() -> Result<std::string> {
        // An empty string marks the end of the input. cat then sees end of file, and the shell
        // goes on to its echo.
        if (chunksLeft == 0) return std::string();
        --chunksLeft;
        return std::string(1 << 20, 'a');
      });
  ASSERT_TRUE(r.ok()) << r.errorMessage();
  EXPECT_EQ(received, std::size_t{10} << 20);
  EXPECT_EQ(r.output, "done\n");
}

TEST(ProcessStreaming, ASinkErrorStopsTheProgram) {
  // yes never ends by itself: the run only returns because the failed sink killed it.
  ProcessResult r = runStreaming(
      command("yes"), [](std::string_view) -> Result<void> { return fail(ErrorKind::Remote, "upload failed"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().kind(), ErrorKind::Remote);
  // The callback's own error comes back unchanged, without the "yes: " prefix that program
  // failures carry.
  EXPECT_EQ(r.errorMessage(), "upload failed");
  EXPECT_EQ(r.termSignal, SIGKILL);
}

TEST(ProcessStreaming, AFeederErrorStopsTheProgram) {
  ProcessResult r = runStreaming(
      command("cat"), [](std::string_view) -> Result<void> { return {}; },
      []() -> Result<std::string> { return fail(ErrorKind::Internal, "source broke"); });
  ASSERT_FALSE(r.ok());
  // The callback's error is reported, not the way cat ended.
  EXPECT_EQ(r.errorMessage(), "source broke");
}

TEST(ProcessConcurrency, ParallelRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own element without a lock.
  std::vector<std::string> outputs(16);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&outputs, i] { outputs[i] = runProcess(command("echo", {std::to_string(i)})).output; });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

}  // namespace
}  // namespace korvel::system
