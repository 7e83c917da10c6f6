/*
 * Builds the text a release signature covers, checks that signature, and moves a manifest to and
 * from JSON. Verify never sees the JSON: it rebuilds the signed text from the parsed fields
 * through Message, so key order and spacing in a manifest don't affect a signature, while a
 * changed field value does. ToJSON and ParseJSON use the same keys, so a manifest written by one
 * reads back equal through the other.
 */
#include "internal/release/release.h"

#include <sodium.h>

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/base64/base64.h"

namespace ostrel::release {

std::string Message(const Info& info) {
  // Sig stays out because it is computed over this text. Changing a byte of the layout invalidates
  // signatures already made.
  return fmt::format("ostrel-release-v1\n{}\n{}\n{}\n{}\n", info.Version, info.File, info.SHA256,
                     info.Size);
}

bool Verify(std::string_view public_key, const Info& info) {
  auto sig = base::Base64Decode(info.Sig, base::Base64::Std);
  if (!sig) return false;
  // libsodium takes the key and signature as bare pointers and reads 32 and 64 bytes, so shorter
  // input would be read past its end.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES)
    return false;
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::string msg = Message(info);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) ==
         0;
}

void WriteJSON(base::JsonWriter& w, const Info& info) {
  w.BeginObject();
  w.Key("version").String(info.Version);
  w.Key("file").String(info.File);
  w.Key("sha256").String(info.SHA256);
  w.Key("size").Int(info.Size);
  // A missing key reads back as an empty Sig, so an unsigned manifest survives the round trip.
  if (!info.Sig.empty()) w.Key("sig").String(info.Sig);
  w.EndObject();
}

std::string ToJSON(const Info& info) {
  base::JsonWriter w;
  WriteJSON(w, info);
  return w.Take();
}

base::Result<Info> ParseJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("release manifest: {}", e.what());
  }
  // Without this check "[]" would pass as an empty manifest, since find on a non-object returns
  // end().
  if (!j.is_object()) return base::Failf("release manifest: not a JSON object");
  Info info;
  const std::pair<const char*, std::string*> strings[] = {{"version", &info.Version},
                                                          {"file", &info.File},
                                                          {"sha256", &info.SHA256},
                                                          {"sig", &info.Sig}};
  for (const auto& [key, field] : strings) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Failf("release manifest: {} is not a string", key);
    *field = it->get<std::string>();
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 arrives intact
    // and must be refused before the cast. Negative ones such as -3 take the signed branch; 1.5
    // and 1e3 are floats and fail.
    if (it->is_number_integer() &&
        (it->is_number_unsigned()
             ? it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
             : true))
      info.Size =
          it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
    else
      return base::Failf("release manifest: size is not a 64-bit integer");
  }
  return info;
}

}  // namespace ostrel::release
