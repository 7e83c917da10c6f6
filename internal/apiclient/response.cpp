#include <fmt/format.h>
#include <sodium.h>

#include "internal/apiclient/apiclient.h"
#include "internal/base/encoding.h"

namespace ostrel::apiclient {

std::string ResponseMessage(std::string_view nonce, std::string_view method,
                            std::string_view path, int status, std::string_view body) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string_view hash(reinterpret_cast<const char*>(h), sizeof h);
  return fmt::format("ostrel-response-v1\n{}\n{}\n{}\n{}\n{}\n", nonce, method, path, status,
                     base::HexEncode(hash));
}

}  // namespace ostrel::apiclient
