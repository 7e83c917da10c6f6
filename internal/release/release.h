// Release manifests: the update manifest the server names, the text a release signature covers
// and its check against the built-in release key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace ostrel::release {

// The public half of the Ed25519 key releases are signed with, in padded standard base64.
inline constexpr std::string_view kPublicKey = "b/x7ig4eUpTTkJUrKttL52+mfUjP68A5PXSptcDPG2o=";

// A release manifest. JSON keys: "version", "file", "sha256", "size", "sig" (left out when
// empty).
struct Info {
  std::string Version{};
  std::string File{};    // the installer's file name
  std::string SHA256{};  // the installer's SHA-256 in hex, as the manifest writes it
  int64_t Size = 0;      // the installer's length in bytes
  std::string Sig{};     // 64 bytes in padded standard base64

  friend bool operator==(const Info&, const Info&) = default;
};

// "ostrel-release-v1", Version, File, SHA256 and Size in decimal, each followed by a line feed.
std::string Message(const Info& info);

// Whether Sig is a valid Ed25519 signature of Message under the 32-byte public key. Every
// problem (undecodable signature, wrong sizes, a bad signature) is a false answer.
bool Verify(std::string_view public_key, const Info& info);

// Writes the manifest as one JSON object.
void WriteJSON(base::JsonWriter& w, const Info& info);
// The compact JSON of the manifest.
std::string ToJSON(const Info& info);
// Reads a manifest object: unknown keys are ignored, missing or null keys leave the field empty,
// a value of the wrong JSON type fails.
base::Result<Info> ParseJSON(std::string_view json);

}  // namespace ostrel::release
