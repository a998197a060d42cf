#include "hdflag/pwd/pwd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "hdflag/pwd/raw_terminal.h"

namespace hdflag::pwd {
namespace {

ByteRead ReadStdinByte() {
  uint8_t byte = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 1) return {byte, {}};
    if (n == 0) return {0, ErrEOF()};
    if (errno != EINTR) return {0, base::Errorf("read /dev/stdin: {}", std::strerror(errno))};
  }
}

// Set at start and replaced only by tests, on the main task.
ByteSource& Source() {
  static ByteSource source = ReadStdinByte;
  return source;
}

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

const base::Error& ErrInterrupted() {
  static const base::Error err = base::New("interrupted");
  return err;
}

const base::Error& ErrMaxLengthExceeded() {
  static const base::Error err = base::Errorf("maximum byte limit ({}) exceeded", kMaxLength);
  return err;
}

const base::Error& ErrEOF() {
  static const base::Error err = base::New("EOF");
  return err;
}

ByteSource SetByteSource(ByteSource source) {
  ByteSource previous = std::move(Source());
  Source() = source ? std::move(source) : ByteSource(ReadStdinByte);
  return previous;
}

Passwd GetPasswd() { return getPasswd(false); }

Passwd getPasswd(bool masked) {
  Passwd out;
  std::unique_ptr<RawTerminal> terminal;
  if (isatty(STDIN_FILENO) == 1) {
    base::Result<std::unique_ptr<RawTerminal>> raw = RawTerminal::Enter(STDIN_FILENO);
    if (!raw.ok()) {
      out.error = raw.error();
      return out;
    }
    terminal = std::move(raw).value();
  }

  // Up to kMaxLength + 1 reads, so that a line end may follow the last byte.
  size_t count = 0;
  bool line_end = false;
  for (; count <= kMaxLength; ++count) {
    const ByteRead r = Source()();
    if (r.error) {
      out.error = r.error;
      break;
    }
    if (r.byte == 127 || r.byte == 8) {
      if (!out.bytes.empty()) {
        out.bytes.pop_back();
        if (masked) Print("\b \b");
      }
    } else if (r.byte == 13 || r.byte == 10) {
      line_end = true;
      break;
    } else if (r.byte == 3) {
      out.error = ErrInterrupted();
      break;
    } else if (r.byte != 0) {
      out.bytes.push_back(static_cast<char>(r.byte));
      if (masked) Print("*");
    }
  }
  if (count > kMaxLength) out.error = ErrMaxLengthExceeded();

  if (terminal) {
    // A prompt that did not take the whole line leaves the rest of the
    // password queued on the terminal, where the shell would read it as a
    // command line (and keep it in its history): it is discarded.
    terminal->Restore(!line_end);
    terminal.reset();
    Print("\n");
  }
  return out;
}

}  // namespace hdflag::pwd
