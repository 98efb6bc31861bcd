// The work of the write-file command before any page is sent: building the 8388-byte
// message table from its 240 texts, and the whole preparation (clearing the 352 KiB
// image and its page map, building, placing). It runs on the window thread on a click.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "mgmt/message_table.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_msgtable: %s failed\n", what);
        std::abort();
    }
}

void BM_BuildMessageTable(benchmark::State& state) {
    auto scratch = std::make_unique<MessageTableScratch>();
    int size = 0;
    for (auto _ : state) {
        size = BuildMessageTable(*scratch);
        benchmark::DoNotOptimize(scratch->data());
        benchmark::ClobberMemory();
    }
    check(size == 8388, "table size");
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_BuildMessageTable);

void BM_PrepareFileImage(benchmark::State& state) {
    auto scratch = std::make_unique<MessageTableScratch>();
    auto image = std::make_unique<FlashImage>();
    int placed = 0;
    for (auto _ : state) {
        image->Reset();
        int size = BuildMessageTable(*scratch);
        int offset = MESSAGE_TABLE_IMAGE_OFFSET;
        placed = image->PackIntoImage(scratch->data(), size, offset);
        benchmark::DoNotOptimize(image->image.data());
        benchmark::ClobberMemory();
    }
    check(placed == 8448, "placement");
}
BENCHMARK(BM_PrepareFileImage)->Unit(benchmark::kMicrosecond);

}  // namespace
