// Loading and lookup costs of the name database on the real usb.ids.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "names/usb_ids.h"
#include "tests/support/usb_ids_path.h"

namespace {

// Vendor and product ids as the file lists them, read independently of the parser.
struct Ids {
    std::vector<std::uint32_t> vendors;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> products;
};

// Walks the file with the current vendor as its only context: "046d  Name" at the margin sets
// vendor 0x046d, and a following "\tc077  Name" stores the pair (0x046d, 0xc077). Lines with two
// tabs are passed over. A file that cannot be opened gives empty lists, which the lookup
// benchmarks report as a skip.
Ids read_ids(const std::string& path) {
    Ids ids;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return ids;
    char line[512];
    std::uint32_t vendor = 0;
    bool in_vendors = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The device classes start here. Their lines have the same layout and would otherwise be
        // taken for vendors and products. A vendor id such as "c251" has no space in second place
        // and does not match.
        if (line[0] == 'C' && line[1] == ' ') in_vendors = false;
        if (!in_vendors) continue;
        char* end = nullptr;
        if (line[0] != '\t' && line[0] != '#' && line[0] != '\n') {
            vendor = static_cast<std::uint32_t>(std::strtoul(line, &end, 16));
            // strtoul leaves end at the start when it finds no digits, so a line without an id
            // adds nothing.
            if (end != line) ids.vendors.push_back(vendor);
        } else if (line[0] == '\t' && line[1] != '\t') {
            const auto product = static_cast<std::uint32_t>(std::strtoul(line + 1, &end, 16));
            if (end != line + 1) ids.products.emplace_back(vendor, product);
        }
    }
    std::fclose(f);
    return ids;
}

// On false the benchmark is already marked as skipped, and the caller must return without entering
// its loop.
bool require_file(benchmark::State& state, const std::string& path) {
    if (access(path.c_str(), R_OK) == 0) return true;
    state.SkipWithError(("no usb.ids at " + path).c_str());
    return false;
}

// Baseline: only reading the file's lines the way the parser reads them.
void BM_ReadLinesOnly(benchmark::State& state) {
    const std::string path = talv_test::real_usb_ids_path();
    if (!require_file(state, path)) return;
    for (auto _ : state) {
        // Opened and closed inside the loop, since a load has to open the file each time too.
        std::FILE* f = std::fopen(path.c_str(), "r");
        char buf[512];
        unsigned lines = 0;
        while (std::fgets(buf, sizeof buf, f) != nullptr) ++lines;
        std::fclose(f);
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_ReadLinesOnly)->Unit(benchmark::kMillisecond);

void BM_LoadUsbIds(benchmark::State& state) {
    const std::string path = talv_test::real_usb_ids_path();
    if (!require_file(state, path)) return;
    for (auto _ : state) {
        load_usb_ids(path);
        // Releasing is kept out of the figure, yet must happen in each round so that every load
        // starts from an empty database.
        state.PauseTiming();
        release_usb_ids();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadUsbIds)->Unit(benchmark::kMillisecond);

void BM_LookupVendor(benchmark::State& state) {
    const std::string path = talv_test::real_usb_ids_path();
    if (!require_file(state, path)) return;
    // The ids come from the same file that is loaded below, so these lookups ask for vendors it
    // lists, in file order.
    const Ids ids = read_ids(path);
    if (ids.vendors.empty()) {
        state.SkipWithError("no vendors listed");
        return;
    }
    load_usb_ids(path);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup_vendor_name(ids.vendors[i]));
        // Wraps with a comparison, as a division could weigh noticeably on so short a loop.
        if (++i == ids.vendors.size()) i = 0;
    }
    release_usb_ids();
}
BENCHMARK(BM_LookupVendor);

void BM_LookupProduct(benchmark::State& state) {
    const std::string path = talv_test::real_usb_ids_path();
    if (!require_file(state, path)) return;
    const Ids ids = read_ids(path);
    if (ids.products.empty()) {
        state.SkipWithError("no products listed");
        return;
    }
    load_usb_ids(path);
    std::size_t i = 0;
    for (auto _ : state) {
        // A reference into the list, so the pair is not copied in the timed part.
        const auto& [vendor, product] = ids.products[i];
        benchmark::DoNotOptimize(lookup_product_name(vendor, product));
        if (++i == ids.products.size()) i = 0;
    }
    release_usb_ids();
}
BENCHMARK(BM_LookupProduct);

// Ids the file does not hold: a lookup that must reach an empty slot.
void BM_LookupProductMissing(benchmark::State& state) {
    const std::string path = talv_test::real_usb_ids_path();
    if (!require_file(state, path)) return;
    load_usb_ids(path);
    std::uint32_t product = 0;
    for (auto _ : state) {
        // 0x10000 is one above the largest 16-bit vendor id, so no product value can make a match.
        benchmark::DoNotOptimize(lookup_product_name(0x10000, product));
        // The step is odd, so all 65536 products come up before one repeats, in scattered order:
        // 0, 0x9E37, 0x3C6E and so on.
        product = (product + 0x9E37) & 0xFFFF;
    }
    release_usb_ids();
}
BENCHMARK(BM_LookupProductMissing);

}  // namespace
