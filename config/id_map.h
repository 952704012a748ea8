// IdMap: the map from a table's row IDs to the nodes made from them, for the loader.
//
// Open addressing with linear probing in one array of (node, ID) slots, sized once from the
// rows the file index counted: a map of 100,000 IDs is one allocation of 2 MB, where a node per
// entry cost an allocation per row and a pointer to chase per look-up. Entries are never
// removed (a repeated ID replaces the node of its entry), so there are no tombstones. A slot is
// free when its node is null; null nodes are never entered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/types.h"
#include "platform/com/unknown.h"

template <class Node>
class IdMap {
  public:
    // The node entered under id; nullptr when none. The pointer stays valid until the next
    // insert, reserve or clear.
    ComPtr<Node>* find(LONG id) {
        if (slots_.empty()) {
            return nullptr;
        }
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!s.node) {
                return nullptr;
            }
            if (s.id == id) {
                return &s.node;
            }
        }
    }
    const ComPtr<Node>* find(LONG id) const { return const_cast<IdMap*>(this)->find(id); }

    // Enters a node under an ID that is not in the map yet (the caller has looked). Throws
    // std::bad_alloc when the map cannot grow; the map is then as it was.
    void insert(LONG id, ComPtr<Node> node) {
        if ((size_ + 1) * 5 > slots_.size() * 4) {
            grow((size_ + 1) * 2);
        }
        place(id, std::move(node));
        ++size_;
    }

    // Room for n entries without growing (only ever grows).
    void reserve(std::size_t n) {
        if (n * 5 > slots_.size() * 4) {
            grow(n);
        }
    }

    std::size_t size() const { return size_; }
    void clear() {
        std::vector<Slot>().swap(slots_);
        mask_ = 0;
        size_ = 0;
    }

  private:
    struct Slot {
        ComPtr<Node> node;
        LONG id = 0;
    };

    // Row IDs are mostly consecutive, from 1: they should take neighbouring slots (a slot
    // picked at random cost a cache miss per row) and never collide. The ID with its higher
    // bits folded in by shifts does both: restricted to the array's index bits it is a
    // permutation of each aligned block of 128 IDs, and of the whole range 0 to the capacity,
    // while IDs with a stride (every 1,024th, say) still spread over the array. (Runs placed
    // by a multiplicative hash collided with each other and probed long stretches.)
    std::size_t home(LONG id) const {
        const std::uint32_t u = static_cast<std::uint32_t>(id);
        return static_cast<std::size_t>(u ^ (u >> 7) ^ (u >> 17)) & mask_;
    }

    void place(LONG id, ComPtr<Node> node) {
        std::size_t i = home(id);
        while (slots_[i].node) {
            i = (i + 1) & mask_;
        }
        slots_[i].node = std::move(node);
        slots_[i].id = id;
    }

    // A power of two that holds n entries at most four fifths full.
    void grow(std::size_t n) {
        std::size_t capacity = 16;
        while (capacity * 4 < n * 5) {
            capacity *= 2;
        }
        std::vector<Slot> old(capacity);  // may throw: nothing has changed yet
        old.swap(slots_);
        mask_ = capacity - 1;
        for (Slot& s : old) {
            if (s.node) {
                place(s.id, std::move(s.node));
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};
