// One block of the source: raw bytes taken as 16-bit signed little-endian samples.
//
// The bytes live in 16-bit storage so that the detector can work on samples
// directly; the byte view (bytes()) is the same memory. The sample count is the
// byte length divided by 2: an odd last byte is kept in the bytes but is never
// a sample. The detector modifies a block in place (DC offset removal), so a
// block is shared, not copied, between a caller and the detector.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace batsift {

static_assert(std::endian::native == std::endian::little,
              "samples are little-endian and are used in place");

// Leaves new elements uninitialised: a block's bytes are about to be
// overwritten by a read or a copy, so zeroing them first would be wasted work.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

class SampleBlock {
public:
    SampleBlock() = default;
    explicit SampleBlock(size_t byteLength) { resize(byteLength); }
    SampleBlock(const SampleBlock&) = default;
    SampleBlock& operator=(const SampleBlock&) = default;
    // A block moved from is empty (its storage went with the move).
    SampleBlock(SampleBlock&& o) noexcept : storage_(std::move(o.storage_)), length_(std::exchange(o.length_, 0)) {}
    SampleBlock& operator=(SampleBlock&& o) noexcept {
        storage_ = std::move(o.storage_);
        length_ = std::exchange(o.length_, 0);
        o.storage_.clear();
        return *this;
    }
    static SampleBlock fromBytes(const void* data, size_t byteLength) {
        SampleBlock b;
        b.resizeForOverwrite(byteLength);
        if (byteLength) std::memcpy(b.bytes(), data, byteLength);
        return b;
    }
    static SampleBlock fromSamples(const std::vector<int16_t>& samples) {
        return fromBytes(samples.data(), samples.size() * 2);
    }

    size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }
    int64_t sampleCount() const { return static_cast<int64_t>(length_ / 2); }

    // Resizes to byteLength bytes; new bytes are zero.
    void resize(size_t byteLength) {
        const size_t old = length_;
        resizeForOverwrite(byteLength);
        if (byteLength > old) std::memset(bytes() + old, 0, byteLength - old);
    }
    // Resizes to byteLength bytes; new bytes are left for the caller to write.
    void resizeForOverwrite(size_t byteLength) {
        storage_.resize((byteLength + 1) / 2);
        if (byteLength % 2) bytes()[byteLength] = 0;  // the pad byte of an odd length is 0
        length_ = byteLength;
    }
    void clear() { resize(0); }
    // Keeps room for byteLength bytes, so that appends up to it do not reallocate.
    void reserve(size_t byteLength) { storage_.reserve((byteLength + 1) / 2); }
    void append(const SampleBlock& other) {
        size_t old = length_;
        resizeForOverwrite(length_ + other.length_);
        if (other.length_) std::memcpy(bytes() + old, other.bytes(), other.length_);
    }

    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage_.data()); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(storage_.data()); }
    int16_t* samples() { return storage_.data(); }
    const int16_t* samples() const { return storage_.data(); }

    bool operator==(const SampleBlock& o) const {
        return length_ == o.length_ && (length_ == 0 || std::memcmp(bytes(), o.bytes(), length_) == 0);
    }

private:
    std::vector<int16_t, DefaultInitAllocator<int16_t>> storage_;
    size_t length_ = 0;
};

}  // namespace batsift
