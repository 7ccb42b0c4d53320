/* Incremental parser of an HTTP/1.1 request head.
 *
 * http_parser is a byte-at-a-time state machine over the request line, the
 * header lines and the empty line that ends the head. It copies nothing and
 * allocates nothing: every element is reported through a callback as a
 * pointer into the caller's buffer and a length, and the positions it keeps
 * are offsets from the start of that buffer, so a head that arrives in
 * pieces is resumed where the last piece ended, never rescanned. It does not
 * read a message body; it only says where one would start (body_start).
 *
 * Calling contract of http_parser_execute:
 *   1. `data` is one buffer holding every byte of the request received so
 *      far, from its first byte; each call passes the start of that buffer
 *      (which may have grown) and its new length `len`.
 *   2. `off` is where to resume: 0 the first time, afterwards the value the
 *      previous call returned.
 *   3. off <= len, len >= 1, and data[len] is a NUL.
 *   4. Once the head is complete, or the parser is in the error state,
 *      http_parser_execute is not called again on that parser.
 * Breaking item 3 stops the process with a message on standard error; so
 * does any inconsistency of the record found after a call, which is where
 * breaches of items 1, 2 and 4 end up sooner or later. Malformed input is
 * never a breach: it moves the parser to the error state and stays there.
 */
#ifndef ZAN_AGENT_WEB_HTTP11_PARSER_H_
#define ZAN_AGENT_WEB_HTTP11_PARSER_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An element of the head: the caller's context, its first byte, its length. */
typedef void (*element_cb)(void* data, const char* at, size_t length);
/* A header line: the name without its colon, and the value. */
typedef void (*field_cb)(void* data, const char* field, size_t flen, const char* value,
                         size_t vlen);

/* Values of http_parser.state that callers may rely on; every other value is
 * an intermediate state. */
enum { HTTP_PARSER_ERROR_STATE = 0, HTTP_PARSER_START_STATE = 1, HTTP_PARSER_DONE_STATE = 57 };

typedef struct http_parser {
  int state;
  size_t body_start;   /* offset of the first byte after the head; 0 until then */
  int content_length;  /* set to 0 by http_parser_init, not otherwise used */
  size_t nread;        /* bytes of the buffer consumed so far */
  size_t mark;         /* offset where the element being read began */
  size_t field_start;  /* offset where the current header name began */
  size_t field_len;    /* length of the current header name */
  size_t query_offset; /* offset where the query began */

  void* data; /* the caller's context, first argument of every callback */

  /* Any callback may be null; it is then skipped. In the order they fire:
   * on_method     at the space after the method;
   * on_path       when ';', '?', '#' or the space ends an absolute path;
   * on_query      when the space or '#' ends the query of an absolute path
   *               (an empty query is reported with length 0);
   * on_uri        when the space or '#' ends the target (fragment excluded);
   * on_fragment   at the space after a fragment (possibly empty);
   * on_version    at the CR after the version, starting at its 'H';
   * on_field      at the CR of each header line;
   * on_head_done  at the LF of the empty line: the first byte after the
   *               head and the number of bytes of the buffer from there. */
  field_cb on_field;
  element_cb on_method;
  element_cb on_uri;
  element_cb on_fragment;
  element_cb on_path;
  element_cb on_query;
  element_cb on_version;
  element_cb on_head_done;
} http_parser;

/* Puts the parser in its start state and clears its positions; leaves the
 * context, the callbacks and query_offset alone. Returns 1. */
int http_parser_init(http_parser* parser);

/* Parses data[off] to data[len - 1] (see the calling contract above) and
 * returns the number of bytes consumed so far: up to the end of the buffer
 * while the head is incomplete, up to and including the final LF once it is
 * complete, and up to (not including) a refused byte. */
size_t http_parser_execute(http_parser* parser, const char* data, size_t len, size_t off);

/* -1 in the error state, 1 when the head is complete, 0 otherwise. */
int http_parser_finish(http_parser* parser);

/* 1 in the error state, else 0. */
int http_parser_has_error(http_parser* parser);

/* 1 when the head is complete, else 0. */
int http_parser_is_finished(http_parser* parser);

#ifdef __cplusplus
}
#endif

#endif /* ZAN_AGENT_WEB_HTTP11_PARSER_H_ */
