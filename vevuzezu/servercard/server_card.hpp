#pragma once
// Making and comparing server cards.

#include <string>

#include "vevuzezu/messages.pb.h"

namespace vevuzezu {

// A card whose only field set is `url`.
ServerCard ServerFromUrl(std::string url);

// The card's identifier: "login:password@url" when a login or a password is set, else
// the URL alone. The identifier holds the password in the clear whenever one is set, so
// callers must treat it as a secret: never log it or show it.
std::string getUid(const ServerCard& sc);

// True when both cards have the same identifier, byte for byte: name, description, key
// and signature do not take part.
bool IsSame(const ServerCard& sc, const ServerCard& sc1);

}  // namespace vevuzezu
