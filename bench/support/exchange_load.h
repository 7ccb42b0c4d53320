// Load for the agent's request-and-reply services: clients that each, over
// and over, connect, send a request, read until the server closes and
// check the reply, with the latency of every exchange.
#ifndef ZAN_BENCH_EXCHANGE_LOAD_H_
#define ZAN_BENCH_EXCHANGE_LOAD_H_

#include <string>
#include <vector>

namespace zan_bench {

struct Exchange {
  std::string request;
  std::string reply;  // the whole answer expected before the server closes
};

// Exchanges gathered over one or more stretches of measuring.
struct Sample {
  std::vector<double> latencies_us;  // of the exchanges that succeeded
  double seconds = 0;
  long failures = 0;
};

struct Result {
  double rate = 0;  // completed exchanges per second
  double p50_us = 0;
  double p99_us = 0;
  long failures = 0;
};

// Adds `seconds` of exchanges with 127.0.0.1:`port` from `clients`
// concurrent clients to `sample`.
void Measure(int port, const Exchange& exchange, int clients, double seconds, Sample& sample);

Result Summarize(Sample sample);

// One line: name, clients, rate, p50, p99 and failures.
void Print(const std::string& name, int clients, const Result& result);

}  // namespace zan_bench

#endif  // ZAN_BENCH_EXCHANGE_LOAD_H_
