#pragma once
// A look at a request envelope while its body arrives. The envelope's `from` key text is
// announced by its length before its octets, and one beyond the key text limit refuses
// the whole request once read (ProcessInbound's key bounds), so a body announcing one is
// refused at that point instead: the octets after it are never read, stored or parsed.
// Whatever the screen cannot follow (another wire type, a malformed length) is left to
// the full reading, which refuses it or not exactly as before.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vevuzezu/result.hpp"

namespace vevuzezu::server {

class EnvelopeScreen {
 public:
  explicit EnvelopeScreen(std::size_t keyTextLimit) : limit_(keyTextLimit) {}

  // `body` is the body so far, each call a longer one of the same request. False once a
  // `from` beyond the limit was announced; true while nothing refuses it yet. A field's
  // value is skipped, not read: the screen costs a few octets per field, whatever the
  // calls.
  bool admit(std::string_view body);
  // Once admit refused: the refusal, as the key bounds give it (code limitExceeded).
  Error refusal() const;
  std::uint64_t announced() const { return announced_; }

 private:
  std::size_t limit_;
  std::uint64_t next_ = 0;  // where the next field's tag starts
  bool following_ = true;
  std::uint64_t announced_ = 0;
};

}  // namespace vevuzezu::server
