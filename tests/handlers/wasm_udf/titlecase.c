/* A user function written in C: title-cases the words of its input and puts
 * a header in front, "<crc32 as 8 hex digits> <word count>\n". Built for
 * wasm32 with clang and wasm-ld, no C library: a bump allocator over the
 * module's own memory, grown as inputs need. */
#include <stddef.h>
#include <stdint.h>

extern unsigned char __heap_base;
static uintptr_t heap_top;

void *memcpy(void *dst, const void *src, size_t n) {
  unsigned char *d = dst;
  const unsigned char *s = src;
  while (n--) *d++ = *s++;
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  unsigned char *d = dst;
  while (n--) *d++ = (unsigned char)c;
  return dst;
}

static void *bump(size_t n) {
  if (!heap_top) heap_top = (uintptr_t)&__heap_base;
  uintptr_t p = (heap_top + 7) & ~(uintptr_t)7;
  uintptr_t end = p + n;
  uintptr_t have = __builtin_wasm_memory_size(0) * 65536u;
  if (end > have && __builtin_wasm_memory_grow(0, (end - have + 65535) / 65536) == (size_t)-1) return 0;
  heap_top = end;
  return (void *)p;
}

__attribute__((export_name("alloc"))) int32_t alloc(int32_t len) {
  void *p = bump((size_t)len);
  return p ? (int32_t)(uintptr_t)p : -1;
}

static uint32_t crc32(const unsigned char *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

static int is_letter(unsigned char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

__attribute__((export_name("udf"))) int64_t udf(int32_t in_ptr, int32_t in_len) {
  const unsigned char *in = (const unsigned char *)(uintptr_t)in_ptr;
  size_t n = (size_t)in_len;
  size_t header = 8 + 1 + 10 + 1;
  unsigned char *out = bump(header + n);
  if (!out) return 0;
  uint32_t crc = crc32(in, n);
  uint32_t words = 0;
  int in_word = 0;
  unsigned char *body = out + header;
  for (size_t i = 0; i < n; ++i) {
    unsigned char ch = in[i];
    if (is_letter(ch)) {
      if (!in_word) {
        ++words;
        if (ch >= 'a' && ch <= 'z') ch = (unsigned char)(ch - 32);
      } else if (ch >= 'A' && ch <= 'Z') {
        ch = (unsigned char)(ch + 32);
      }
      in_word = 1;
    } else {
      in_word = 0;
    }
    body[i] = ch;
  }
  static const char hex[] = "0123456789abcdef";
  size_t h = 0;
  for (int k = 7; k >= 0; --k) out[h++] = (unsigned char)hex[(crc >> (4 * k)) & 15];
  out[h++] = ' ';
  char digits[10];
  int nd = 0;
  do {
    digits[nd++] = (char)('0' + words % 10);
    words /= 10;
  } while (words);
  while (nd) out[h++] = (unsigned char)digits[--nd];
  out[h++] = '\n';
  memcpy(out + h, body, n);
  return ((int64_t)(uintptr_t)out << 32) | (int64_t)(h + n);
}
