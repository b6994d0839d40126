/*
 * Checks the helper's loop in two ways: in process, where a failing init and a fake sleep log into
 * one list so that their order can be compared, and as a real child process that must still be
 * running after 200 ms. The fake sleep throws to get out of a loop that otherwise does not return.
 */
#include "helper/user_services_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/user_services.h"

extern char** environ;

namespace halcy {
namespace {

using namespace std::chrono_literals;

// At namespace level because InitFailing is passed as a plain function and cannot capture; the
// test clears it first.
std::vector<std::string> calls;
int InitFailing() {
  calls.push_back("init");
  return -1;
}

struct LeaveLoop {};

TEST(UserServicesHelperTest, InitsOnceFirstThenIdlesInMillisecondStepsWhateverItReturns) {
  calls.clear();
  int sleeps = 0;
  EXPECT_THROW(RunUserServicesHelper(&InitFailing,
                                     [&](std::chrono::milliseconds d) {
                                       calls.push_back("sleep " + std::to_string(d.count()));
                                       // A test cannot wait for ever: leave after many rounds.
                                       if (++sleeps == 1000) throw LeaveLoop{};
                                     }),
               LeaveLoop);
  // One init and 1000 sleeps: the last sleep is logged before it throws.
  ASSERT_EQ(calls.size(), 1001u);
  EXPECT_EQ(calls[0], "init");
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], "sleep 1");
}

TEST(UserServicesLibraryTest, ExportStartsAtOnce) { EXPECT_EQ(InitToviAppUserServices(), 0); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UserServicesHelperProgramTest, StaysAliveWithTheLibraryLoadedWhateverTheArguments) {
  std::string program = HELPER_PROGRAM;
  std::vector<std::string> args{program, "-delete", "--stop", "now"};
  // Borrows the strings in args, so args must stay unchanged until the spawn; the null ends the
  // list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  std::this_thread::sleep_for(200ms);
  int status = 0;
  const pid_t ended = waitpid(pid, &status, WNOHANG);
  const std::string maps = ReadFile("/proc/" + std::to_string(pid) + "/maps");
  kill(pid, SIGKILL);
  // Zero means the child was still running; an ended one was already reaped by the first waitpid.
  if (ended == 0) waitpid(pid, &status, 0);

  EXPECT_EQ(ended, 0) << "the helper ended by itself";
  // Bound by the loader: the program never opens it by name.
  EXPECT_NE(maps.find("libHalcy_User_Services.so"), std::string::npos);
}

}  // namespace
}  // namespace halcy
