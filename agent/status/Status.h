// The status file: a few facts about the running agent as key=value lines,
// for administrators and outside tools.
//
// The file is opened (created or truncated, mode 0644) when the object is
// built and kept open for its whole life, so that it can still be rewritten
// after the process has given up root. Every change rewrites the whole file:
// one "key=value\n" line per property with a non-empty value, in byte-wise
// key order. A key keeps its first published value.
//
// Ownership: the process that calls TakeOwnership() first is recorded under
// "pid"; only that process empties the file when it destroys the object.
// Forked children that destroy their inherited copy leave the file alone.
// Failures to write the file are ignored; the properties stay in memory and
// the next successful rewrite writes them.
#ifndef ZAN_AGENT_STATUS_H_
#define ZAN_AGENT_STATUS_H_

#include <string>

class StatusImplementation;

class Status {
 public:
  // Opens `path`. Throws ExceptionFrom<Status> with "Failed to open status
  // file <path>: <error text>" or "Failed to set permissions on status file.".
  explicit Status(const std::string& path);
  // Empties the file when the calling process owns it, then closes it.
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // Adds the property unless its key is present already; rewrites the file.
  void PublishProperty(const std::string& key, const std::string& value);

  // Publishes "pid" with the calling process's id.
  void TakeOwnership();

 private:
  StatusImplementation* implementation_;
};

#endif  // ZAN_AGENT_STATUS_H_
