/*
 * Encodes and decodes base64 through libsodium, with sodiumVariant mapping the enum to the
 * library's constants for both directions.
 */
#include "internal/base/base64/base64.h"

#include <sodium.h>

#include <cstring>

namespace ostrel::base {

namespace {
int sodiumVariant(Base64 v) {
  switch (v) {
    case Base64::Std:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64::StdRaw:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::URL:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64::URLRaw:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}
}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 variant) {
  int v = sodiumVariant(variant);
  // The length from libsodium counts a closing NUL, which the resize below cuts off.
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), v);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64 variant) {
  // Three bytes per four characters, plus three for an unpadded tail: "YQ" gets room for 3 and
  // yields 1.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium can succeed and stop at a foreign character, so the end
  // it reports must be the text's own.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodiumVariant(variant)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace ostrel::base
