#include "vevuzezu/servercard/server_card.hpp"

#include <utility>

namespace vevuzezu {

ServerCard ServerFromUrl(std::string url) {
  ServerCard sc;
  sc.set_url(std::move(url));
  return sc;
}

std::string getUid(const ServerCard& sc) {
  if (sc.login().empty() && sc.password().empty()) return sc.url();
  std::string uid;
  uid.reserve(sc.login().size() + sc.password().size() + sc.url().size() + 2);
  uid += sc.login();
  uid += ':';
  uid += sc.password();
  uid += '@';
  uid += sc.url();
  return uid;
}

bool IsSame(const ServerCard& sc, const ServerCard& sc1) { return getUid(sc) == getUid(sc1); }

}  // namespace vevuzezu
