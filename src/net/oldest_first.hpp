#pragma once
// Connections that wait for something, oldest first, so that the oldest can
// be let go when room runs out. Intrusive: each node has `prev`, `next` and
// `listed`; the owner keeps its own lock around every call.

namespace net {

template <class Node>
class OldestFirst {
public:
    Node* oldest() const { return oldest_; }

    void push(Node* node) {
        node->prev = newest_;
        node->next = nullptr;
        if (newest_)
            newest_->next = node;
        else
            oldest_ = node;
        newest_ = node;
        node->listed = true;
    }

    void unlink(Node* node) {
        if (node->prev)
            node->prev->next = node->next;
        else
            oldest_ = node->next;
        if (node->next)
            node->next->prev = node->prev;
        else
            newest_ = node->prev;
        node->prev = node->next = nullptr;
        node->listed = false;
    }

private:
    Node* oldest_ = nullptr;
    Node* newest_ = nullptr;
};

}  // namespace net
