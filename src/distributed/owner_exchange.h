// Records sent to the processes that own them, and questions asked of the
// processes that can answer them: the all-to-all exchange of a
// Communicator over lists of fixed-size records.
//
// Records are trivially copyable structs and travel as their bytes (the
// processes of a run are one program on like machines). A list that
// arrives with a size that is no multiple of its record's, or an answer
// list of another length than its questions', throws FatalError
// naming `what` and the process.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "distributed/communicator.h"
#include "util/errors.h"

namespace vorlax {

namespace distributed {

// Per process: a list of records.
template <typename Record>
using RecordLists = std::vector<std::vector<Record>>;

// Collective. List p of `outgoing` (one per process) goes to process p; list
// q of the result is what process q sent to this one, in its order.
// `bytes_sent`, when given, grows by the bytes addressed to other processes.
template <typename Record>
RecordLists<Record> exchangeRecords(Communicator& processes, const RecordLists<Record>& outgoing, const char* what,
                                    std::uint64_t* bytes_sent = nullptr) {
  static_assert(std::is_trivially_copyable<Record>::value, "records travel as their bytes");
  const int size = processes.size();
  if (outgoing.size() != std::size_t(size))
    throw std::logic_error(std::string(what) + ": a list per process is needed");
  ProcessBuffers out;
  out.offsets.assign(std::size_t(size) + 1, 0);
  for (int p = 0; p < size; ++p) {
    const std::size_t bytes = outgoing[std::size_t(p)].size() * sizeof(Record);
    out.offsets[std::size_t(p) + 1] = out.offsets[std::size_t(p)] + bytes;
    if (bytes_sent && p != processes.rank()) *bytes_sent += bytes;
  }
  out.bytes.resize(out.offsets.back());
  for (int p = 0; p < size; ++p)
    if (!outgoing[std::size_t(p)].empty())
      std::memcpy(out.bytes.data() + out.offsets[std::size_t(p)], outgoing[std::size_t(p)].data(),
                  outgoing[std::size_t(p)].size() * sizeof(Record));
  const ProcessBuffers in = processes.exchange(out);
  std::vector<unsigned char>().swap(out.bytes);
  RecordLists<Record> received(static_cast<std::size_t>(size));
  for (int q = 0; q < size; ++q) {
    if (in.partSize(q) % sizeof(Record) != 0)
      throw FatalError(std::string(what) + ": a damaged list came from process " + std::to_string(q));
    auto& list = received[std::size_t(q)];
    list.resize(in.partSize(q) / sizeof(Record));
    if (!list.empty()) std::memcpy(list.data(), in.part(q), in.partSize(q));
  }
  return received;
}

// `records` sorted into one list per process by `owner(record)` (a rank),
// keeping their order.
template <typename Record, typename Owner>
RecordLists<Record> listsByOwner(const Communicator& processes, const std::vector<Record>& records, Owner&& owner) {
  RecordLists<Record> lists(static_cast<std::size_t>(processes.size()));
  for (const Record& r : records) lists[std::size_t(owner(r))].push_back(r);
  return lists;
}

// Collective: `records` to the processes `owner(record)` names; the result
// as exchangeRecords.
template <typename Record, typename Owner>
RecordLists<Record> sendToOwners(Communicator& processes, const std::vector<Record>& records, Owner&& owner,
                                 const char* what, std::uint64_t* bytes_sent = nullptr) {
  return exchangeRecords(processes, listsByOwner(processes, records, std::forward<Owner>(owner)), what, bytes_sent);
}

// Collective. List p of `questions` is asked of process p, which answers each
// question of process q with `answer(q, question)` (an Answer, or throws);
// list p of the result holds process p's answers to this process's list p,
// in its order.
template <typename Answer, typename Question, typename Answerer>
RecordLists<Answer> askOwners(Communicator& processes, const RecordLists<Question>& questions, Answerer&& answer,
                              const char* what, std::uint64_t* bytes_sent = nullptr) {
  RecordLists<Question> asked = exchangeRecords(processes, questions, what, bytes_sent);
  RecordLists<Answer> answers(asked.size());
  for (std::size_t q = 0; q < asked.size(); ++q) {
    answers[q].reserve(asked[q].size());
    for (const Question& question : asked[q]) answers[q].push_back(answer(int(q), question));
  }
  RecordLists<Question>().swap(asked);
  RecordLists<Answer> received = exchangeRecords(processes, answers, what, bytes_sent);
  for (std::size_t p = 0; p < received.size(); ++p)
    if (received[p].size() != questions[p].size())
      throw FatalError(std::string(what) + ": process " + std::to_string(p) + " answers " +
                       std::to_string(received[p].size()) + " of " + std::to_string(questions[p].size()) +
                       " questions");
  return received;
}

}  // namespace distributed

}  // namespace vorlax
