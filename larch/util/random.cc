#include "util/random.h"

#include <cmath>
#include <random>

#include "platform/je_arena_malloc.h"

namespace larch {

namespace {

using Engine = std::minstd_rand0;  // 16807, 2^31 - 1

Engine::result_type Seed(std::random_device& device) {
  auto seed = static_cast<Engine::result_type>(device() % Engine::modulus);
  return seed == 0 ? 1 : seed;
}

struct RandomDistribution {
  RandomDistribution(uint64_t lo, uint64_t hi) : dist(lo, hi) {
    std::random_device device("default");
    engine.seed(Seed(device));
  }
  std::uniform_int_distribution<uint64_t> dist;
  Engine engine;
};

struct ThreadRandom {
  ThreadRandom() : device("default"), engine(Seed(device)), chars(0, 35), bytes(0, 255) {}
  std::random_device device;
  Engine engine;
  RandomDistribution chars;
  RandomDistribution bytes;
};

ThreadRandom& State() {
  thread_local ThreadRandom state;
  return state;
}

// Keeps this thread's allocations uncharged for the scope.
class Uncharged {
 public:
  Uncharged() { hd::ArenaAllocator::switchFromClient(saved); }
  ~Uncharged() { hd::ArenaAllocator::restoreClient(saved); }

 private:
  hd::ThreadAllocState saved;
};

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

float GetRandomDouble() {
  Uncharged scope;
  // Two draws give 62 bits' worth: (x1 - 1 + (x2 - 1) * R) / R^2 with
  // R = 2147483646 outputs, kept below 1 before narrowing to float.
  Engine& engine = State().engine;
  constexpr double kRange = 2147483646.0;
  double x1 = double(engine()) - 1;
  double x2 = double(engine()) - 1;
  double value = (x1 + x2 * kRange) / (kRange * kRange);
  if (value >= 1.0) value = std::nextafter(1.0, 0.0);
  return static_cast<float>(value);
}

bool GetRandomBool(double p) { return p >= GetRandomDouble(); }

uint64_t GetRandomInt(uint64_t a, uint64_t b) {
  Uncharged scope;
  return std::uniform_int_distribution<uint64_t>(a, b)(State().engine);
}

uint64_t GetRandomUpTo(uint64_t a) { return GetRandomInt(0, a); }

uint64_t GetRandomUInt64() { return GetRandomInt(0, UINT64_MAX); }

void FillRandomBytes(char* buffer, size_t length, bool raw) {
  Uncharged scope;
  ThreadRandom& state = State();
  for (size_t i = 0; i < length; ++i) {
    buffer[i] = raw ? static_cast<char>(state.bytes.dist(state.bytes.engine))
                    : kAlphabet[state.chars.dist(state.chars.engine)];
  }
}

std::string GetRandomString(size_t length, bool raw) {
  Uncharged scope;
  std::string s(length, '\0');
  FillRandomBytes(s.data(), length, raw);
  return s;
}

}  // namespace larch
