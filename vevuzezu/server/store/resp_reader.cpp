#include "vevuzezu/server/store/resp_reader.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vevuzezu::server {
namespace {

// The reader builds this tree while a reply arrives; hiredis hands every object back to
// us as void*. Children are owned by their parent, the root by the reader until the
// reply is complete. hiredis frees only the root it holds (on error or when destroyed).
struct Node {
  Reply::Kind kind = Reply::Kind::nil;
  long long integer = 0;
  std::string str;
  std::vector<std::unique_ptr<Node>> children;
  bool root = false;
};

// privdata is the RespReader itself, set in its constructor, so that object must stay at its
// address while the reader is in use.
RespReader* owner(const redisReadTask* task) { return static_cast<RespReader*>(task->privdata); }

void* place(const redisReadTask* task, std::unique_ptr<Node> node) {
  Node* raw = node.get();
  if (task->parent != nullptr) {
    auto* parent = static_cast<Node*>(task->parent->obj);
    // The parent's array was sized when its header arrived; an index outside it, or a missing
    // parent, makes hiredis stop with an error.
    if (parent == nullptr || task->idx < 0 ||
        static_cast<std::size_t>(task->idx) >= parent->children.size()) {
      return nullptr;
    }
    // Moving the pointer does not move the node, so `raw` stays valid for hiredis, which passes it
    // back as the parent of later children.
    parent->children[static_cast<std::size_t>(task->idx)] = std::move(node);
  } else {
    raw->root = true;
    node.release();  // owned by the reader until handed out or freed
  }
  return raw;
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  if (!owner(task)->charge(sizeof(Node) + len)) return nullptr;
  auto node = std::make_unique<Node>();
  switch (task->type) {
    case REDIS_REPLY_ERROR:
      node->kind = Reply::Kind::error;
      break;
    case REDIS_REPLY_STATUS:
      node->kind = Reply::Kind::status;
      break;
    default:
      node->kind = Reply::Kind::bulk;
      break;
  }
  node->str.assign(str, len);
  return place(task, std::move(node));
}

void* createArray(const redisReadTask* task, int elements) {
  if (!owner(task)->allowElements(elements)) return nullptr;
  auto count = static_cast<std::size_t>(elements);
  if (!owner(task)->charge(sizeof(Node) + count * sizeof(std::unique_ptr<Node>))) return nullptr;
  auto node = std::make_unique<Node>();
  node->kind = Reply::Kind::array;
  node->children.resize(count);
  return place(task, std::move(node));
}

void* createInteger(const redisReadTask* task, long long value) {
  if (!owner(task)->charge(sizeof(Node))) return nullptr;
  auto node = std::make_unique<Node>();
  node->kind = Reply::Kind::integer;
  node->integer = value;
  return place(task, std::move(node));
}

void* createNil(const redisReadTask* task) {
  if (!owner(task)->charge(sizeof(Node))) return nullptr;
  return place(task, std::make_unique<Node>());
}

void freeObject(void* obj) {
  auto* node = static_cast<Node*>(obj);
  // Deleting the root takes its whole tree along. A child is left alone, since its parent would
  // otherwise delete it a second time.
  if (node != nullptr && node->root) delete node;
}

redisReplyObjectFunctions kFunctions = {createString, createArray, createInteger, createNil,
                                        freeObject};

Reply toReply(Node& node) {
  switch (node.kind) {
    case Reply::Kind::nil:
      return Reply::nil();
    case Reply::Kind::integer:
      return Reply::integer(node.integer);
    case Reply::Kind::status:
      return Reply::status(std::move(node.str));
    case Reply::Kind::bulk:
      return Reply::bulk(std::move(node.str));
    case Reply::Kind::error:
      return Reply::error(std::move(node.str));
    case Reply::Kind::array: {
      std::vector<Reply> elements;
      elements.reserve(node.children.size());
      for (auto& child : node.children) {
        elements.push_back(child ? toReply(*child) : Reply::nil());
      }
      return Reply::array(std::move(elements));
    }
  }
  return Reply::nil();
}

}  // namespace

void RespReader::Free::operator()(redisReader* r) const { redisReaderFree(r); }

RespReader::RespReader(ReplyLimits limits)
    : reader_(redisReaderCreateWithFunctions(&kFunctions)), limits_(limits) {
  if (!reader_) throw std::bad_alloc();
  reader_->privdata = this;
}

RespReader::~RespReader() = default;

// The sum runs over all nodes of the current reply. Once the limit is passed, the flag keeps
// further charges failing.
bool RespReader::charge(std::size_t bytes) {
  used_ += bytes;
  if (used_ > limits_.maxReplyBytes) overLimit_ = true;
  return !overLimit_;
}

bool RespReader::allowElements(long long count) const {
  if (count < 0 || static_cast<unsigned long long>(count) > limits_.maxArrayElements) {
    // The flag is set even from this const method because next() needs it to tell a reply that is
    // too large from a protocol error.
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
    // Asked first, because hiredis reports a null result from a create function as being out of
    // memory, which would hide the real cause.
    if (overLimit_) return Error("redis reply exceeds the size limit");
    return Error(std::string("redis protocol error: ") + reader_->errstr);
  }
  if (obj == nullptr) {
    // An incomplete reply sits in the buffer; bound it before more arrives.
    std::size_t buffered = reader_->len - reader_->pos;
    // Nodes already built and bytes not yet parsed count together: with a limit of 1000, 700
    // charged and 400 buffered fail.
    if (used_ + buffered > limits_.maxReplyBytes) {
      failed_ = true;
      return Error("redis reply exceeds the size limit");
    }
    return std::optional<Reply>();
  }
  // hiredis has given up the finished root, so it must be freed here. The buffer may already hold
  // another reply, so a caller should repeat next() until it returns an empty optional.
  std::unique_ptr<Node> root(static_cast<Node*>(obj));
  used_ = 0;
  return std::optional<Reply>(toReply(*root));
}

}  // namespace vevuzezu::server
