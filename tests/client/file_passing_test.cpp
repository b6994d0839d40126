// The firmware file travels with the request: one SCM_RIGHTS descriptor on
// the same record, seen from the receiving end of a socket pair.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "halcy_client.h"
#include "support/socket_client.h"

namespace halcy::client {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// What a single recvmsg call delivered. The descriptors are open in this process and the struct
// does not close them; whoever receives them must.
struct Received {
  Bytes bytes;
  std::vector<int> fds;  // every descriptor that came, in order
  bool truncated = false;
};

// One record with room for more descriptors than a sender should pass.
Received ReceiveRecord(int socket) {
  Received got;
  std::uint8_t buffer[1100];
  iovec part{buffer, sizeof buffer};
  // Room for four descriptors lets a surplus one show up in `fds` instead of being cut off. The
  // alignment is needed because the headers are read in place as cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The socket keeps record boundaries, so one call takes exactly one record. The flag sets
  // close-on-exec on the descriptors as they arrive.
  const ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return got;
  got.bytes.assign(buffer, buffer + n);
  got.truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too. Taking off CMSG_LEN(0) leaves the data bytes, so one
    // descriptor gives 4 / 4 = 1 where int has four bytes.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      // Copied rather than read through an int pointer, as the data is not guaranteed to be
      // aligned for int.
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      got.fds.push_back(fd);
    }
  }
  return got;
}

// Gives each test a connected pair of sockets: the client's Connection holds one end, and
// `service_` is the raw other end, on which the test plays the service.
class FilePassingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    // SOCK_SEQPACKET keeps each send as one record, which ties a descriptor to the request it came
    // with.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    connection_ = Connection::Adopt(pair[0]);
    service_ = pair[1];
  }
  void TearDown() override { close(service_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path(name);
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }

  testing::TempDir dir_;
  Connection connection_;
  int service_ = -1;
};

// A flash command, 0xF0, for keyboard 0xFFFFFE00, with a path length of 4 and the path "/fwx".
// These tests compare the bytes only, so the path need not name the file that is passed.
const Bytes kRequest = {0x00, 0xFE, 0xFF, 0xFF, 1, 0, 0xF0, 4, '/', 'f', 'w', 'x'};

TEST_F(FilePassingTest, OpenFileArrivesAsOneDescriptorWithTheUnchangedRequest) {
  const std::string text = ":00000001FF\n";
  const std::string path = Write("fw.hex", text);
  LocalFile file;
  std::string error;
  ASSERT_TRUE(file.Open(path, error)) << error;
  // Reading before sending matters. A passed descriptor shares its file position with the
  // sender's, so a position left at the end would make the read() below return 0.
  std::string content;
  ASSERT_TRUE(file.ReadAll(content, error)) << error;
  EXPECT_EQ(content, text);

  ASSERT_TRUE(connection_.SendWithFile(kRequest, file)) << connection_.Error().text;
  Received got = ReceiveRecord(service_);
  EXPECT_FALSE(got.truncated);
  EXPECT_THAT(got.bytes, ElementsAreArray(kRequest));
  ASSERT_EQ(got.fds.size(), 1u);
  // The same file, opened read-only, its position still at the start after
  // the client's own check.
  struct stat passed {
  }, original{};
  ASSERT_EQ(fstat(got.fds[0], &passed), 0);
  ASSERT_EQ(stat(path.c_str(), &original), 0);
  // Inode and device together identify a file, whatever name it was opened by.
  EXPECT_EQ(passed.st_ino, original.st_ino);
  EXPECT_EQ(passed.st_dev, original.st_dev);
  EXPECT_EQ(fcntl(got.fds[0], F_GETFL) & O_ACCMODE, O_RDONLY);
  // The 12 bytes of text leave the rest of the buffer zero, which ends the string built from it.
  char buffer[64] = {};
  EXPECT_EQ(read(got.fds[0], buffer, sizeof buffer), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(std::string(buffer), text);
  close(got.fds[0]);
}

TEST_F(FilePassingTest, PlainSendCarriesNoDescriptor) {
  ASSERT_TRUE(connection_.Send(kRequest));
  Received got = ReceiveRecord(service_);
  EXPECT_THAT(got.bytes, ElementsAreArray(kRequest));
  EXPECT_TRUE(got.fds.empty());
  // A LocalFile that was never opened is sent as a plain request, without a descriptor and without
  // an error.
  ASSERT_TRUE(connection_.SendWithFile(kRequest, LocalFile{}));
  EXPECT_TRUE(ReceiveRecord(service_).fds.empty());
}

TEST_F(FilePassingTest, SendToAClosedPeerIsClosed) {
  const std::string path = Write("fw.hex", ":00000001FF\n");
  LocalFile file;
  std::string error;
  ASSERT_TRUE(file.Open(path, error));
  close(service_);
  // TearDown closes `service_` again. With -1 that does nothing, while the old number might by
  // then belong to another descriptor.
  service_ = -1;
  EXPECT_FALSE(connection_.SendWithFile(kRequest, file));
  EXPECT_EQ(connection_.Error().kind, ErrorKind::Closed);
}

// Only a regular file of bounded size is opened; a FIFO with no writer would
// hold a blocking open for ever.
TEST_F(FilePassingTest, WhatIsNotARegularFileOfBoundedSizeIsRefusedAtOnce) {
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const std::string large = dir_.Path("large.hex");
  {
    const int fd = open(large.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the size without writing the data, so a file one byte over the limit costs
    // next to nothing.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(LocalFile::kMaxSize + 1)), 0);
    close(fd);
  }
  const std::string limit = dir_.Path("limit.hex");
  {
    const int fd = open(limit.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Exactly kMaxSize is still accepted; the limit is inclusive.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(LocalFile::kMaxSize)), 0);
    close(fd);
  }
  struct Case {
    std::string path;
    bool opens;
    const char* why;
  };
  const Case cases[] = {
      {fifo, false, "not a regular file"},
      {dir_.Path(""), false, "not a regular file"},
      {"/dev/zero", false, "not a regular file"},
      {large, false, "larger than 4 MiB"},
      {dir_.Path("missing.hex"), false, "file cannot be opened"},
      {limit, true, ""},
  };
  // `error` is new for each case, so the text checked cannot come from an earlier one.
  for (const Case& c : cases) {
    LocalFile file;
    std::string error;
    EXPECT_EQ(file.Open(c.path, error), c.opens) << c.path;
    EXPECT_THAT(error, HasSubstr(c.why)) << c.path;
  }
}

}  // namespace
}  // namespace halcy::client
