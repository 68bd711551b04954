/*
 * Looks for packet 0 first, since its second byte gives the packet count, then files each other
 * packet under its number and joins the payloads in that order once every check has passed.
 */
#include "kestocard/packets.hpp"

namespace kestocard {

using vevuzezu::Error;

vevuzezu::Result<std::string> joinPackets(const std::vector<std::string>& packets) {
  const std::string* first = nullptr;
  for (const std::string& p : packets) {
    if (p.size() >= 2 && p[0] == '\0') {
      if (first != nullptr) return Error("packet 0 appears twice");
      first = &p;
    }
  }
  if (first == nullptr) return Error("packet 0 is missing");
  const auto total = static_cast<unsigned char>((*first)[1]);
  if (total == 0) return Error("packet 0 announces 0 packets");
  if (packets.size() != total) {
    return Error("packet 0 announces " + std::to_string(total) + " packets, " +
                 std::to_string(packets.size()) + " given");
  }

  std::vector<const std::string*> byIndex(total, nullptr);
  byIndex[0] = first;
  for (const std::string& p : packets) {
    if (&p == first) continue;
    if (p.empty()) return Error("empty packet");
    const auto k = static_cast<unsigned char>(p[0]);
    // Number 0 gets here only as a packet of one byte, too short to have been taken for packet 0
    // above.
    if (k == 0 || k >= total) return Error("packet number " + std::to_string(k) + " out of range");
    if (byIndex[k] != nullptr) return Error("packet " + std::to_string(k) + " appears twice");
    byIndex[k] = &p;
  }
  std::string joined = first->substr(2);
  // No slot is null by now: the count matches and repeats were refused, so total - 1 packets fill
  // total - 1 slots.
  for (unsigned k = 1; k < total; ++k) joined += byIndex[k]->substr(1);
  return joined;
}

}  // namespace kestocard
