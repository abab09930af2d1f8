/*
 * Defines the keeper's error values and maps each KeyPlace to its recorded text and back, the
 * reverse by comparing against the forward mapping.
 */
#include "platform/keeper.hpp"

namespace mf::platform {

const Error ErrKeyNotKept = Error::make("no key is kept for the store");
const Error ErrKeyLocked = Error::make("the keyring that holds the store's key is locked");
const Error ErrKeeperUnreachable = Error::make("the keeper of the store's key cannot be reached now");

std::string_view keyPlaceName(KeyPlace place) {
  switch (place) {
    // Stores record these texts: after a change to one, older records read back as kUnknown.
    case KeyPlace::kSecretService: return "secret-service";
    case KeyPlace::kKeyFile: return "key-file";
    case KeyPlace::kProtectedFile: return "protected-file";
    case KeyPlace::kUnknown: break;
  }
  return "";
}

KeyPlace keyPlaceNamed(std::string_view name) {
  // A new place must be listed here too, or its text reads back as kUnknown.
  for (KeyPlace place : {KeyPlace::kSecretService, KeyPlace::kKeyFile, KeyPlace::kProtectedFile}) {
    if (name == keyPlaceName(place)) return place;
  }
  return KeyPlace::kUnknown;
}

}  // namespace mf::platform
