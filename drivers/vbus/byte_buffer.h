// A growable run of bytes whose growth leaves the new bytes unset, for buffers that a
// read fills at once: asking a socket for a megabyte costs no megabyte of zeroes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace drivers::vbus {

class ByteBuffer {
  public:
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

    // Keeps the first min(size, n) bytes; those past them are unset.
    void resize(std::size_t n);
    void clear() { size_ = 0; }
    void assign(const std::uint8_t* first, std::size_t n);
    // Drops the first n bytes (at most size()).
    void erase_front(std::size_t n);
    void swap(ByteBuffer& other) noexcept;

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace drivers::vbus
