/*
 * Builds the bytes of a patch container for tests. The setters change header fields and the
 * command methods append encoded commands to a stream, each returning the builder so calls chain.
 * build() then wraps that stream in the header and the trailer. All numbers are little-endian,
 * written by appendLe, and the guard helpers write the record that stands before a header.
 */
#include "tests/support/container_builder.h"

#include <openssl/evp.h>

#include <stdexcept>

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Throws instead of returning a digest that may be wrong.
Bytes sha256Of(const Bytes& data) {
  Bytes digest(32);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != 32) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return digest;
}

// Lowest byte first, width bytes in all: 0x1234 at width 2 gives 34 12. Bits above the width are
// dropped.
void appendLe(Bytes* out, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out->push_back((value >> (8 * i)) & 0xFF);
}

ContainerBuilder& ContainerBuilder::version(uint8_t major, uint8_t minor, uint8_t patch) {
  version_[0] = major;
  version_[1] = minor;
  version_[2] = patch;
  return *this;
}

ContainerBuilder& ContainerBuilder::magic(const Bytes& fourBytes) {
  magic_ = fourBytes;
  return *this;
}

ContainerBuilder& ContainerBuilder::reserved(uint8_t value) {
  reserved_ = value;
  return *this;
}

// Replaces the computed length in the header, so malformed containers can be built.
ContainerBuilder& ContainerBuilder::lengthField(uint64_t value) {
  lengthOverride_ = true;
  length_ = value;
  return *this;
}

ContainerBuilder& ContainerBuilder::end() {
  stream_.push_back(0x00);
  return *this;
}

// Layout: op 0x01, an 8-byte offset, an 8-byte length, then the digest as given, with no check on
// its size.
ContainerBuilder& ContainerBuilder::check(uint64_t offset, uint64_t length, const Bytes& digest) {
  stream_.push_back(0x01);
  appendLe(&stream_, offset, 8);
  appendLe(&stream_, length, 8);
  stream_.insert(stream_.end(), digest.begin(), digest.end());
  return *this;
}

ContainerBuilder& ContainerBuilder::checkContent(uint64_t offset, const Bytes& content) {
  return check(offset, content.size(), sha256Of(content));
}

ContainerBuilder& ContainerBuilder::move(uint64_t source, uint64_t destination, uint64_t length) {
  stream_.push_back(0x02);
  appendLe(&stream_, source, 8);
  appendLe(&stream_, destination, 8);
  appendLe(&stream_, length, 8);
  return *this;
}

ContainerBuilder& ContainerBuilder::fill(uint64_t offset, uint64_t length, uint8_t value) {
  stream_.push_back(0x03);
  appendLe(&stream_, offset, 8);
  appendLe(&stream_, length, 8);
  stream_.push_back(value);
  return *this;
}

ContainerBuilder& ContainerBuilder::resize(uint64_t size) {
  stream_.push_back(0x04);
  appendLe(&stream_, size, 8);
  return *this;
}

ContainerBuilder& ContainerBuilder::write(uint8_t op, uint64_t offset, const Bytes& data) {
  if (op < 0x10 || op > 0x1F || data.empty()) {
    throw std::invalid_argument("not a Write");
  }
  // Bits 1-2 of the op pick an offset width of 1, 2, 4 or 8 bytes, and bit 0 picks a length width
  // of 1 or 2. Because the stored length is the size minus 1, one byte covers 1..256 and two bytes
  // cover 1..65536.
  unsigned offsetWidth = 1u << ((op >> 1) & 3);
  unsigned lengthWidth = (op & 1) ? 2 : 1;
  if (data.size() > (lengthWidth == 1 ? 256u : 65536u)) {
    throw std::invalid_argument("Write data too long for its length field");
  }
  stream_.push_back(op);
  appendLe(&stream_, offset, offsetWidth);
  appendLe(&stream_, data.size() - 1, lengthWidth);
  stream_.insert(stream_.end(), data.begin(), data.end());
  return *this;
}

uint8_t narrowestWriteOp(bool relative, uint64_t offset, size_t dataSize) {
  unsigned w = offset <= 0xFF ? 0 : offset <= 0xFFFF ? 1 : offset <= 0xFFFFFFFF ? 2 : 3;
  // Bit 3 marks a relative Write. For example, relative, offset 300 and 500 bytes give w = 1, and
  // the op is 0x10|0x08|0x02|1 = 0x1B. Sizes over 65536 are only rejected later, by write.
  return static_cast<uint8_t>(0x10 | (relative ? 0x08 : 0) | (w << 1) | (dataSize > 256 ? 1 : 0));
}

ContainerBuilder& ContainerBuilder::writeAbsolute(uint64_t offset, const Bytes& data) {
  return write(narrowestWriteOp(false, offset, data.size()), offset, data);
}

ContainerBuilder& ContainerBuilder::writeRelative(uint64_t step, const Bytes& data) {
  return write(narrowestWriteOp(true, step, data.size()), step, data);
}

ContainerBuilder& ContainerBuilder::raw(const Bytes& bytes) {
  stream_.insert(stream_.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes ContainerBuilder::build() const {
  Bytes out = magic_;
  out.push_back(version_[0]);
  out.push_back(version_[1]);
  out.push_back(version_[2]);
  out.push_back(reserved_);
  // The 16 counts the header. The trailer holds the whole container's size: a stream that is only
  // end() gives a length field of 17 and a trailer of 25.
  uint64_t length = 16 + stream_.size();
  appendLe(&out, lengthOverride_ ? length_ : length, 8);
  out.insert(out.end(), stream_.begin(), stream_.end());
  appendLe(&out, length + 8, 8);
  return out;
}

// Fields are written in order as given. Only with 32-byte digests and an 8-byte tag is the record
// 96 bytes long.
Bytes guardRecord(const GuardFields& f) {
  Bytes out;
  appendLe(&out, f.oldSize, 8);
  out.insert(out.end(), f.oldDigest.begin(), f.oldDigest.end());
  appendLe(&out, f.newSize, 8);
  out.insert(out.end(), f.newDigest.begin(), f.newDigest.end());
  appendLe(&out, f.recordSize, 4);
  appendLe(&out, f.version, 4);
  out.insert(out.end(), f.tag.begin(), f.tag.end());
  return out;
}

// The record size, version and tag keep their defaults.
GuardFields guardOf(const Bytes& old, const Bytes& fresh) {
  GuardFields f;
  f.oldSize = old.size();
  f.oldDigest = sha256Of(old);
  f.newSize = fresh.size();
  f.newDigest = sha256Of(fresh);
  return f;
}
