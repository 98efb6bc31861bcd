#include "drivers/vbus/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace drivers::vbus {

void ByteBuffer::resize(std::size_t n) {
    if (n > capacity_) {
        // Grown by half again at least, so that a stream read piece by piece copies
        // what it holds only a few times.
        const std::size_t grown = std::max(n, capacity_ + capacity_ / 2);
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = grown;
    }
    size_ = n;
}

void ByteBuffer::assign(const std::uint8_t* first, std::size_t n) {
    size_ = 0;
    resize(n);
    if (n > 0) std::memcpy(data_.get(), first, n);
}

void ByteBuffer::erase_front(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
}

void ByteBuffer::swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

}  // namespace drivers::vbus
