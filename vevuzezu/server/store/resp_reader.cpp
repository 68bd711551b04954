#include "vevuzezu/server/store/resp_reader.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vevuzezu::server {
namespace {

// The reader builds the reply in place while it arrives; hiredis hands every object back
// to us as void*. The root is a Reply of its own, held by the reader until the reply is
// complete; every element is the slot of its parent's elements, which were all made when
// the parent came and never move. hiredis frees only the root it holds (on error or when
// destroyed), which frees the elements with it.
//
// Every element is charged the size of a Reply besides its bytes, whatever it holds.
RespReader* owner(const redisReadTask* task) { return static_cast<RespReader*>(task->privdata); }

void* place(const redisReadTask* task, Reply value) {
  if (task->parent == nullptr) return new Reply(std::move(value));
  auto* parent = static_cast<Reply*>(task->parent->obj);
  if (parent == nullptr || task->idx < 0 ||
      static_cast<std::size_t>(task->idx) >= parent->elements().size()) {
    return nullptr;
  }
  Reply* slot = &parent->elements()[static_cast<std::size_t>(task->idx)];
  *slot = std::move(value);
  return slot;
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  if (!owner(task)->charge(sizeof(Reply) + len)) return nullptr;
  std::string bytes(str, len);
  switch (task->type) {
    case REDIS_REPLY_ERROR:
      return place(task, Reply::error(std::move(bytes)));
    case REDIS_REPLY_STATUS:
      return place(task, Reply::status(std::move(bytes)));
    default:
      return place(task, Reply::bulk(std::move(bytes)));
  }
}

void* createArray(const redisReadTask* task, int elements) {
  if (!owner(task)->allowElements(elements)) return nullptr;
  auto count = static_cast<std::size_t>(elements);
  if (!owner(task)->charge(sizeof(Reply) + count * sizeof(Reply))) return nullptr;
  return place(task, Reply::array(std::vector<Reply>(count)));
}

void* createInteger(const redisReadTask* task, long long value) {
  if (!owner(task)->charge(sizeof(Reply))) return nullptr;
  return place(task, Reply::integer(value));
}

void* createNil(const redisReadTask* task) {
  if (!owner(task)->charge(sizeof(Reply))) return nullptr;
  return place(task, Reply::nil());
}

void freeObject(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions kFunctions = {createString, createArray, createInteger, createNil,
                                        freeObject};

}  // namespace

void RespReader::Free::operator()(redisReader* r) const { redisReaderFree(r); }

RespReader::RespReader(ReplyLimits limits)
    : reader_(redisReaderCreateWithFunctions(&kFunctions)), limits_(limits) {
  if (!reader_) throw std::bad_alloc();
  reader_->privdata = this;
}

RespReader::~RespReader() = default;

bool RespReader::charge(std::size_t bytes) {
  used_ += bytes;
  if (used_ > limits_.maxReplyBytes) overLimit_ = true;
  return !overLimit_;
}

bool RespReader::allowElements(long long count) const {
  if (count < 0 || static_cast<unsigned long long>(count) > limits_.maxArrayElements) {
    const_cast<RespReader*>(this)->overLimit_ = true;
    return false;
  }
  return true;
}

Status RespReader::feed(const char* data, std::size_t size) {
  if (failed_) return Error("redis reply parser is in a failed state");
  if (redisReaderFeed(reader_.get(), data, size) != REDIS_OK) {
    failed_ = true;
    return Error("redis reply parser: out of memory");
  }
  return {};
}

Result<std::optional<Reply>> RespReader::next() {
  if (failed_) return Error("redis reply parser is in a failed state");
  void* obj = nullptr;
  if (redisReaderGetReply(reader_.get(), &obj) != REDIS_OK) {
    failed_ = true;
    if (overLimit_) return Error("redis reply exceeds the size limit");
    return Error(std::string("redis protocol error: ") + reader_->errstr);
  }
  if (obj == nullptr) {
    // An incomplete reply sits in the buffer; bound it before more arrives.
    std::size_t buffered = reader_->len - reader_->pos;
    if (used_ + buffered > limits_.maxReplyBytes) {
      failed_ = true;
      return Error("redis reply exceeds the size limit");
    }
    return std::optional<Reply>();
  }
  std::unique_ptr<Reply> root(static_cast<Reply*>(obj));
  used_ = 0;
  return std::optional<Reply>(std::move(*root));
}

}  // namespace vevuzezu::server
