#pragma once
// The lock-free hand-over lists (a sink joining the mixer, a sound joining a
// mix, a tap waiting to be written) push onto a stack, newest first; the
// taker turns what it took round to get hand-over order. Any node type with
// a `next` pointer; no allocation, so the audio thread may call it.

namespace velmora {

template <class Node>
Node* reversed_list(Node* n) {
  Node* out = nullptr;
  while (n) {
    Node* next = n->next;
    n->next = out;
    out = n;
    n = next;
  }
  return out;
}

}  // namespace velmora
