// Runs a fuzz target without libFuzzer, so that every test run exercises it:
// first every seed of the target's corpus in the repository (CORPUS,
// fuzz/corpus/<target>) and mutations of each, then seeded random inputs and
// mutations of seeds and of earlier inputs. Deterministic for a given corpus.
// Built once as a library that every <target>_smoke program links.
// Usage: <target>_smoke CORPUS [ITERATIONS]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Supplies inputs to the linked target's entry point and relies on the target to end the process
// when a check fails, since the returned value is ignored. The main function loads the corpus,
// runs each seed with its mutations, then builds further inputs from seeds, a pool of earlier
// inputs or raw random bytes. One generator with a fixed seed serves both phases, so adding or
// removing a single draw changes the inputs that follow.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

constexpr int kMutationsPerSeed = 64;

std::vector<Input> readCorpus(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory iteration has no specified order; sorting pairs each seed with the same random
    // draws on every run.
    std::sort(files.begin(), files.end());
    std::vector<Input> seeds;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

// Makes 1 to 8 edits in place: flip a bit, insert, erase or overwrite a byte. An empty input can
// only grow by the insertion; the other edits skip it, which also avoids a modulo by zero.
void mutate(Input& input, std::mt19937_64& rng) {
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
        case 0:
            if (!input.empty()) input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()),
                         static_cast<std::uint8_t>(rng()));
            break;
        case 2:
            if (!input.empty()) input.erase(input.begin() + static_cast<long>(rng() % input.size()));
            break;
        default:
            if (!input.empty()) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
        }
    }
}

void run(const Input& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s CORPUS [ITERATIONS]\n", argc > 0 ? argv[0] : "smoke");
        return 2;
    }
    long iterations = 20000;
    if (argc == 3) {
        char* end = nullptr;
        iterations = std::strtol(argv[2], &end, 10);
        // Rejects text without leading digits and trailing characters, such as "12x"; 0 is
        // accepted and leaves only the corpus phase.
        if (end == argv[2] || *end != '\0' || iterations < 0) {
            std::fprintf(stderr, "ITERATIONS must be a number, not '%s'\n", argv[2]);
            return 2;
        }
    }
    std::mt19937_64 rng(0x9e1);

    const char* corpus = argv[1];
    std::error_code error;
    if (!std::filesystem::is_directory(corpus, error)) {
        std::fprintf(stderr, "no corpus directory %s\n", corpus);
        return 1;
    }
    const std::vector<Input> seeds = readCorpus(corpus);
    // Later draws take a remainder by the number of seeds, so it must not be zero.
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", corpus);
        return 1;
    }
    for (const auto& seed : seeds) {
        run(seed);
        for (int i = 0; i < kMutationsPerSeed; ++i) {
            // A fresh copy each time keeps every mutation within 8 edits of its seed.
            Input input = seed;
            mutate(input, rng);
            run(input);
        }
    }

    std::vector<Input> pool;
    for (long i = 0; i < iterations; ++i) {
        Input input;
        switch (rng() % 3) {
        case 0:
            input = seeds[rng() % seeds.size()];
            mutate(input, rng);
            break;
        case 1:
            // The pool is empty on the first pass, which then falls through to random bytes.
            if (!pool.empty()) {
                input = pool[rng() % pool.size()];
                mutate(input, rng);
                break;
            }
            [[fallthrough]];
        default:
            input.resize(rng() % 2048);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        }
        run(input);
        // Once 256 inputs are held, a random one is replaced. Stored inputs may be mutated again,
        // so edits build up over many rounds.
        if (pool.size() < 256) pool.push_back(std::move(input));
        else pool[rng() % pool.size()] = std::move(input);
    }
    std::printf("%zu seeds with %d mutations each, %ld more inputs\n", seeds.size(), kMutationsPerSeed, iterations);
    return 0;
}
