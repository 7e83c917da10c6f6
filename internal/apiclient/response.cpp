// What the client checks of an answer beside its decoding: the text the server's signature
// covers, and whether a success answer holds the fields that make it the answer asked for.
#include <fmt/format.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/apiclient/apiclient.h"
#include "internal/apiclient/client_internal.h"
#include "internal/base/encoding.h"

namespace ostrel::apiclient {

std::string ResponseMessage(std::string_view nonce, std::string_view method, std::string_view path,
                            int status, std::string_view body) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string_view hash(reinterpret_cast<const char*>(h), sizeof h);
  return fmt::format("ostrel-response-v1\n{}\n{}\n{}\n{}\n{}\n", nonce, method, path, status,
                     base::HexEncode(hash));
}

namespace detail {

namespace {

// Notes the keys of the top-level object that carry a value other than null; nothing is built.
struct topKeys : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  bool object = false;  // the text is an object
  std::string next;     // the top-level key whose value comes next
  std::set<std::string, std::less<>> present;

  bool value() {
    if (depth == 1 && !next.empty()) present.insert(std::exchange(next, {}));
    return true;
  }
  bool null() override {
    if (depth == 1) next.clear();
    return true;
  }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth == 0) object = true;
    value();
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) next = k;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

std::optional<std::string_view> MissingKey(std::string_view json,
                                           std::initializer_list<std::string_view> keys) {
  topKeys sax;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(json.begin(), json.end(), &sax);
  } catch (const std::exception&) {
    parsed = false;
  }
  for (std::string_view k : keys)
    if (!parsed || !sax.object || !sax.present.contains(k)) return k;
  return std::nullopt;
}

}  // namespace detail
}  // namespace ostrel::apiclient
