// User-session channel: the line reader both ends use, over a real socket
// pair. Whatever bytes a peer sends and then closes, the reader returns whole
// lines without their line feed, each at most the limit long, in the order
// sent, and ends with a clear failure (never a hang or a line that was not
// sent). Each line is then decoded as a message, as both ends do.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ipc/conn.h"
#include "ipc/protocol.h"

using namespace ostra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the line limit (small, so over-long lines are
  // reached); the rest is what the peer sends. Inputs stay below a socket
  // buffer, so the whole send fits before the reader starts.
  if (size == 0 || size > 65536) return 0;
  const size_t maxLine = 1 + data[0] % 200;
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Violation("socketpair failed");
  int buffer = 1 << 18;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  {
    ipc::Conn peer(fds[1]);
    fuzz::Require(peer.WriteAll(sent, ipc::After(std::chrono::seconds(5))).has_value(), "peer write failed");
  }  // closed: the reader sees the end after the bytes

  ipc::Conn reader(fds[0]);
  size_t consumed = 0;
  for (;;) {
    ipc::ReadFailure why = ipc::ReadFailure::kNone;
    auto line = reader.ReadLine(ipc::After(std::chrono::seconds(5)), &why, maxLine);
    if (!line) {
      fuzz::Require(
          why == ipc::ReadFailure::kEnded || why == ipc::ReadFailure::kClosed || why == ipc::ReadFailure::kTooLong,
          "read ended for a reason other than the close or an over-long line");
      fuzz::Require((why == ipc::ReadFailure::kEnded) == (line.error().message == "EOF"),
                    "a clean end told apart from a cut line only by its text");
      fuzz::Require(!line.error().message.empty(), "read failure without a message");
      if (why != ipc::ReadFailure::kTooLong) {
        // Every complete line was returned before the end was reported.
        fuzz::Require(sent.find('\n', consumed) == std::string_view::npos, "a sent line was never returned");
      } else {
        const size_t end = sent.find('\n', consumed);
        const size_t length = (end == std::string_view::npos ? sent.size() : end) - consumed;
        fuzz::Require(length > maxLine, "a line within the limit was refused as too long");
      }
      break;
    }
    fuzz::Require(line->size() <= maxLine, "line longer than the limit returned");
    fuzz::Require(consumed + line->size() < sent.size() && sent.substr(consumed, line->size()) == *line &&
                      sent[consumed + line->size()] == '\n',
                  "returned line is not the next line sent");
    consumed += line->size() + 1;
    (void)ipc::DecodeMessage(*line);
  }
  return 0;
}
