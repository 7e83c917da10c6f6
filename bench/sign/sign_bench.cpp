// The signing floor of the first -once pass: N Ed25519 signatures (libsodium, as the client
// signs) of messages the size of a record's signing bytes, on one thread. Prints the CPU time.
//
//   sign-bench [N]      (default 40000)

#include <sodium.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double cpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 40000;
  if (n <= 0 || sodium_init() < 0) return 2;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string msg(220, 'x');
  unsigned char sig[crypto_sign_BYTES];
  unsigned sum = 0;
  const double c0 = cpuNow();
  for (long i = 0; i < n; ++i) {
    msg[i % msg.size()] = static_cast<char>('a' + i % 26);
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    sum += sig[0];
  }
  const double cpu = cpuNow() - c0;
  std::printf("%ld Ed25519 signatures: %.3f s CPU (%.1f us each; %u)\n", n, cpu,
              cpu / double(n) * 1e6, sum % 2);
  return 0;
}
