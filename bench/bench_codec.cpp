// Throughput of the acquisition thread's extraction loop: drain_accumulator and parseBinaryPacket
// over a prepared stream, fed in reads of the thread's 64-byte buffer.
//   bench_codec                              full run
//   bench_codec --benchmark_min_time=0.05    short form, for CI
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "framing.h"
#include "packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t STREAM_BYTES = 4 << 20;

// Unit quaternions turning about a tilted axis, so the floats' bytes vary like a board's.
void appendPacket(Bytes &out, std::size_t i)
{
    const float angle = 0.001f * float(i);
    const float s = std::sin(angle);
    encodePacket(out, std::cos(angle), 0.6f * s, 0.0f, 0.8f * s, std::uint8_t(i));
}

Bytes cleanStream()
{
    Bytes out;
    out.reserve(STREAM_BYTES + PACKET_SIZE);
    for (std::size_t i = 0; out.size() < STREAM_BYTES; i++) appendPacket(out, i);
    return out;
}

Bytes strayByteStream()
{
    Bytes out;
    out.reserve(STREAM_BYTES + PACKET_SIZE + 1);
    for (std::size_t i = 0; out.size() < STREAM_BYTES; i++) {
        appendPacket(out, i);
        out.push_back(0x5A);
    }
    return out;
}

// Uniform bytes, start bytes and false starts included, with every accidental frame broken.
Bytes randomStream()
{
    std::mt19937 rng(20240601u);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(STREAM_BYTES);
    for (std::uint8_t &b : out) b = std::uint8_t(byte(rng));
    for (std::size_t i = 0; i + PACKET_SIZE <= out.size(); i++)
        if (out[i] == PACKET_START_BYTE && out[i + PACKET_SIZE - 1] == PACKET_END_BYTE) out[i + PACKET_SIZE - 1] = 0x00;
    return out;
}

void runExtraction(benchmark::State &state, const Bytes &stream)
{
    std::streambuf *saved = std::cout.rdbuf(nullptr);  // the codec's log lines are not measured
    std::int64_t packets = 0;
    std::vector<std::uint8_t> accumulator;
    Vector4 q = {};
    for (auto _ : state) {
        accumulator.clear();
        for (std::size_t pos = 0; pos < stream.size(); pos += READ_BUFFER_SIZE) {
            const std::size_t n = std::min(READ_BUFFER_SIZE, stream.size() - pos);
            accumulator.insert(accumulator.end(), stream.begin() + pos, stream.begin() + pos + n);
            drain_accumulator(accumulator, [&](const std::vector<std::uint8_t> &packet) {
                if (parseBinaryPacket(packet, q)) packets++;
                benchmark::DoNotOptimize(q);
            });
        }
    }
    std::cout.rdbuf(saved);

    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(stream.size()));
    state.counters["packets"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    state.counters["packets_per_pass"] =
        benchmark::Counter(double(packets) / double(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

void BM_CleanStream(benchmark::State &state)
{
    static const Bytes stream = cleanStream();
    runExtraction(state, stream);
}

void BM_StrayByteAfterEachPacket(benchmark::State &state)
{
    static const Bytes stream = strayByteStream();
    runExtraction(state, stream);
}

void BM_RandomBytes(benchmark::State &state)
{
    static const Bytes stream = randomStream();
    runExtraction(state, stream);
}

}  // namespace

BENCHMARK(BM_CleanStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrayByteAfterEachPacket)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomBytes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
