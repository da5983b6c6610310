// Runs a fuzz target on seeded random inputs and on mutations of earlier
// inputs, so that every test run exercises it without libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    std::mt19937_64 rng(0x9e1);
    std::vector<std::vector<std::uint8_t>> corpus;
    for (long i = 0; i < iterations; ++i) {
        std::vector<std::uint8_t> input;
        if (!corpus.empty() && rng() % 2 == 0) {
            input = corpus[rng() % corpus.size()];
            int edits = 1 + static_cast<int>(rng() % 8);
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
        } else {
            input.resize(rng() % 2048);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        if (corpus.size() < 256) corpus.push_back(std::move(input));
        else corpus[rng() % corpus.size()] = std::move(input);
    }
    std::printf("%ld inputs\n", iterations);
    return 0;
}
