// The state pointer's search over a module object of 16 words, each the
// address of a distinct other object but the one that holds the mark, at
// every place in turn: prints the word found for each, then how many words
// the search reads.
#include "execution_mark.hpp"
#include <cstdio>
int main() {
    static char others[16];
    static char block;
    for (int at = 0; at < 16; ++at) {
        void* words[16];
        for (int i = 0; i < 16; ++i) words[i] = &others[i];
        words[at] = &block;
        std::printf("%d ", nv::mark::find_word(words, &block));
    }
    std::printf("%d\n", nv::mark::kStateScanWords);
}
