#pragma once

// A list of messages whose messages are shared: copying the list, or making
// a new one from another with a few messages added, copies pointers and never
// a message. Reading it is reading a `std::vector<MailMessage>`: iteration and
// indexing give `const MailMessage&`. The messages never change once listed,
// so lists on different threads may share them.

#include "Models/MailMessage.h"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace brevant {

class MessageList {
public:
    using Entry = std::shared_ptr<const MailMessage>;
    using value_type = MailMessage;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = const MailMessage&;
    using const_reference = const MailMessage&;

    // A random-access iterator over the messages, through their entries.
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = MailMessage;
        using difference_type = std::ptrdiff_t;
        using pointer = const MailMessage*;
        using reference = const MailMessage&;

        const_iterator() = default;
        explicit const_iterator(std::vector<Entry>::const_iterator at) : at_(at) {}

        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        reference operator[](difference_type n) const { return *at_[n]; }
        // The entry the iterator is at, to share its message.
        const Entry& entry() const { return *at_; }

        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(at_++); }
        const_iterator& operator--() {
            --at_;
            return *this;
        }
        const_iterator operator--(int) { return const_iterator(at_--); }
        const_iterator& operator+=(difference_type n) {
            at_ += n;
            return *this;
        }
        const_iterator& operator-=(difference_type n) {
            at_ -= n;
            return *this;
        }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return a.at_ - b.at_;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

    private:
        std::vector<Entry>::const_iterator at_;
    };
    using iterator = const_iterator;

    MessageList() = default;
    // Takes each message into shared storage (moved, not copied). Implicit so
    // that a plain list of messages can be passed where a list is read.
    MessageList(std::vector<MailMessage> messages);
    MessageList(std::initializer_list<MailMessage> messages);
    // Shares the messages of `entries`; none may be null.
    explicit MessageList(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    size_type size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_reference operator[](size_type index) const { return *entries_[index]; }
    // Throws std::out_of_range past the end.
    const_reference at(size_type index) const { return *entries_.at(index); }
    const_reference front() const { return *entries_.front(); }
    const_reference back() const { return *entries_.back(); }
    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    // The shared messages, to make another list that shares them.
    const std::vector<Entry>& entries() const { return entries_; }
    // Copies of the messages, for a reader that needs a list of its own.
    std::vector<MailMessage> copies() const;

    // Equal when both hold equal messages in the same order.
    friend bool operator==(const MessageList& a, const MessageList& b);

private:
    std::vector<Entry> entries_;
};

} // namespace brevant
