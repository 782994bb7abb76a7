// Decode and encode speed of the packet codec on the broker's hot path: a
// 64-byte PUBLISH in both protocol forms and a SUBSCRIBE. Decoding goes
// through the connection's read buffer as the packet reader does. The
// "allocs_per_packet" counter counts heap allocations per packet.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "codec/decode.hpp"
#include "codec/encode.hpp"
#include "transport/packet_io/try_decode.hpp"

namespace {

// Raised by the replaced operator new for the whole process, so a benchmark reads it before and
// after its loop and reports the difference. Relaxed order is enough, because only the total
// matters and nothing else is published through it.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC cannot tell
// that free() matches the malloc() of the replaced operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which operator new may not do on success, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced together with the plain one, since either may release memory
// that came from malloc above. Neither touches the counter: frees are not counted.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quenlo;
using codec::ProtocolVersion;

// The sum in the body has no room for a packet id, which MQTT adds only above QoS 0. The remaining
// length of 62 is below 128 and so takes one byte, which keeps the header at 2.
codec::PublishPacket publish_of_64_bytes(ProtocolVersion v) {
    codec::PublishPacket p;
    p.topic = "sensors/room1/temp";  // 18 bytes
    // 2 header + 2+18 topic (+1 property length in 5.0) + payload = 64
    const std::size_t payload = v == ProtocolVersion::V5 ? 41 : 42;
    p.payload = codec::SharedBytes::copy_of(std::string(payload, 'x'));
    return p;
}

// Three filters with one QoS level each: a single-level wildcard, a multi-level wildcard and a
// shared subscription.
codec::SubscribePacket subscribe() {
    codec::SubscribePacket s;
    s.packet_id = 7;
    s.subscriptions = {{"sensors/+/temp", {codec::QoS::AtLeastOnce}},
                       {"alerts/#", {codec::QoS::ExactlyOnce}},
                       {"$share/g/jobs/#", {codec::QoS::AtMostOnce}}};
    return s;
}

std::vector<std::uint8_t> wire(const codec::Packet& p, ProtocolVersion v) {
    std::vector<std::uint8_t> out;
    // Without a valid sample the decode figures would mean nothing, so a failed encode ends the
    // run.
    if (!codec::encode(p, v, out)) std::abort();
    return out;
}

// Each iteration appends the same encoded packet to one long-lived buffer and decodes it again.
// The cost of the append, and of destroying the result at the end of the iteration, is part of the
// figure.
void decode_bench(benchmark::State& state, const codec::Packet& packet, ProtocolVersion v) {
    const auto bytes = wire(packet, v);
    transport::packet_io::ReadBuffer buffer;
    // Read after the sample was encoded, so that allocations made by wire() stay out of the count.
    const std::uint64_t before = g_allocations.load();
    std::uint64_t packets = 0;
    for (auto _ : state) {
        buffer.append(bytes);
        auto r = transport::packet_io::try_decode_packet(buffer, v, 1 << 20);
        benchmark::DoNotOptimize(r);
        ++packets;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(packets * bytes.size()));
    state.counters["packet_bytes"] = static_cast<double>(bytes.size());
    // The difference becomes a double before the division, so fractions survive: 3 allocations
    // over 2 packets give 1.5.
    state.counters["allocs_per_packet"] = static_cast<double>(g_allocations.load() - before) / packets;
}

void encode_bench(benchmark::State& state, const codec::Packet& packet, ProtocolVersion v) {
    // Allocated before the count starts and reused by each iteration, so the buffer's own
    // allocation is not charged to the packets.
    std::vector<std::uint8_t> out(1024);
    const std::uint64_t before = g_allocations.load();
    std::uint64_t packets = 0;
    for (auto _ : state) {
        auto n = codec::encode_to(packet, v, out);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
        ++packets;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["allocs_per_packet"] = static_cast<double>(g_allocations.load() - before) / packets;
}

// The version that sizes the payload must also be the one that encodes it. A 42-byte payload
// encoded as 5.0 would make 65 bytes, a 41-byte one as 3.1.1 would make 63.
void BM_DecodePublish64_V311(benchmark::State& s) {
    decode_bench(s, publish_of_64_bytes(ProtocolVersion::V311), ProtocolVersion::V311);
}
void BM_DecodePublish64_V5(benchmark::State& s) {
    decode_bench(s, publish_of_64_bytes(ProtocolVersion::V5), ProtocolVersion::V5);
}
void BM_EncodePublish64_V311(benchmark::State& s) {
    encode_bench(s, publish_of_64_bytes(ProtocolVersion::V311), ProtocolVersion::V311);
}
void BM_EncodePublish64_V5(benchmark::State& s) {
    encode_bench(s, publish_of_64_bytes(ProtocolVersion::V5), ProtocolVersion::V5);
}
// The fan-out form: head bytes of its own, payload shared.
void BM_EncodedPublishHead64_V5(benchmark::State& state) {
    // Built once, before the count, so the payload copy made here is not charged to the loop.
    const auto p = publish_of_64_bytes(ProtocolVersion::V5);
    const std::uint64_t before = g_allocations.load();
    std::uint64_t packets = 0;
    for (auto _ : state) {
        auto e = codec::EncodedPublish::encode(p, ProtocolVersion::V5);
        benchmark::DoNotOptimize(e);
        ++packets;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["allocs_per_packet"] = static_cast<double>(g_allocations.load() - before) / packets;
}
void BM_DecodeSubscribe_V5(benchmark::State& s) { decode_bench(s, subscribe(), ProtocolVersion::V5); }
void BM_EncodeSubscribe_V5(benchmark::State& s) { encode_bench(s, subscribe(), ProtocolVersion::V5); }

// Registration happens during static initialization. A new benchmark function needs a line here or
// it does not run.
BENCHMARK(BM_DecodePublish64_V311);
BENCHMARK(BM_DecodePublish64_V5);
BENCHMARK(BM_EncodePublish64_V311);
BENCHMARK(BM_EncodePublish64_V5);
BENCHMARK(BM_EncodedPublishHead64_V5);
BENCHMARK(BM_DecodeSubscribe_V5);
BENCHMARK(BM_EncodeSubscribe_V5);

}  // namespace
