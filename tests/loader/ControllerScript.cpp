/*
 * Plays the controller as a state machine that advances with each trigger() call and returns the
 * bytes that call puts on ports 5 and 6. Four handshake triggers (states 0, 1, 2 and 13) end with
 * the first header; state 3 then counts acks for a header and state 4 for the eight data frames of
 * a block. m_offset, the read position in the image, decides which block comes next.
 */
#include "ControllerScript.h"

#include <algorithm>

namespace {
constexpr std::int32_t kBufferSize = 49153;
// Header and data frames are both 39 bytes long, and each takes 39 further triggers before the
// script moves on.
constexpr std::int32_t kAcks = 39;
}  // namespace

// The total must come from the size before padding: 300 bytes give 555 / 256 = 2 blocks. It reads
// m_image, not the moved-from parameter, and relies on m_image being declared first.
ControllerScript::ControllerScript(std::vector<std::uint8_t> image)
    : m_image(std::move(image)),
      m_blockTotal(static_cast<std::int32_t>((m_image.size() + 255) / 256)) {
  m_image.resize(kBufferSize, 0);
}

std::array<std::vector<std::uint8_t>, 3> ControllerScript::initSequence() {
  return {std::vector<std::uint8_t>{0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57, 0x4F},
          std::vector<std::uint8_t>{0x00}, std::vector<std::uint8_t>{0x00, 0x00}};
}

std::vector<std::pair<int, std::vector<std::uint8_t>>> ControllerScript::initSends() {
  return {{5, {0x5F}}, {6, {0x00}}, {7, {0x00}}, {5, {0x57, 0x5F, 0x57, 0x5F, 0x57, 0x5F, 0x57}},
          {7, {0x00}}, {5, {0x4F}}};
}

// The other counters need no reset, because trigger() sets them again before it next uses them.
void ControllerScript::restart() {
  m_state = 0;
  m_offset = 0;
  m_finished = false;
}

void ControllerScript::appendPairs(ControllerAnswer& answer, std::int32_t count) {
  for (std::int32_t index = 0; index < count; ++index) {
    answer.port5.push_back(0x60);
    answer.port5.push_back(0x70);
  }
}

void ControllerScript::sendHeader(ControllerAnswer& answer) {
  const auto total = static_cast<std::uint8_t>(m_blockTotal);
  // Counts down: of two blocks, the first header carries 2 and sum 2 + 1 + 2 = 5, the second 1 and
  // sum 4.
  const auto number = static_cast<std::uint8_t>(total - m_blocksSent);
  m_headerSum = static_cast<std::uint8_t>(total + 1 + number);
  std::vector<std::uint8_t> frame(39, 0x00);
  frame[3] = 0xE6;
  frame[35] = 0x01;
  frame[36] = total;
  frame[37] = number;
  frame[38] = m_headerSum;
  answer.port5Before = answer.port5.size();
  answer.port6.insert(answer.port6.end(), frame.begin(), frame.end());
  appendPairs(answer, kAcks);
}

void ControllerScript::sendData(ControllerAnswer& answer, std::uint8_t subBlock) {
  const std::uint8_t marker = static_cast<std::uint8_t>(0x80 + subBlock);
  // The block's header sum is part of each data checksum: with header sum 5, an all-zero frame
  // 0x81 ends in 0x86.
  std::uint8_t sum = static_cast<std::uint8_t>(marker + m_headerSum);
  answer.port5Before = answer.port5.size();
  answer.port6.insert(answer.port6.end(), {0x00, 0x00, 0x00, 0xE6, marker, m_headerSum});
  for (std::int32_t index = 0; index < 32; ++index) {
    const std::uint8_t byte = m_image.at(static_cast<std::size_t>(m_offset + index));
    answer.port6.push_back(byte);
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  answer.port6.push_back(sum);
  appendPairs(answer, kAcks);
  m_offset += 32;
}

ControllerAnswer ControllerScript::trigger() {
  ControllerAnswer answer;
  switch (m_state) {
    case 0:
      answer.port5.push_back(0x70);
      answer.port5Before = 1;
      answer.port6.push_back(0x55);
      appendPairs(answer, 1);
      m_state = 1;
      break;
    case 1:
      appendPairs(answer, 1);
      m_state = 2;
      break;
    case 2:
      appendPairs(answer, 1);
      m_state = 13;
      break;
    case 13:
      m_state = 3;
      m_ackCount = 0;
      m_blocksSent = static_cast<std::uint8_t>(m_offset / 256);
      sendHeader(answer);
      break;
    case 3:
      appendPairs(answer, 1);
      if (++m_ackCount != kAcks) break;
      m_state = 4;
      m_ackCount = 0;
      m_subBlock = 0;
      sendData(answer, m_subBlock++);
      break;
    case 4:
      appendPairs(answer, 1);
      if (++m_ackCount != kAcks) break;
      // State 3 already sent frame 0, so seven more go out here; 8 * 32 bytes complete the block.
      if (m_subBlock < 8) {
        sendData(answer, m_subBlock++);
        m_ackCount = 0;
        break;
      }
      m_blocksSent = static_cast<std::uint8_t>(m_offset / 256);
      // An empty image has total 0, so it finishes after one block of padding.
      if (m_blocksSent < m_blockTotal) {
        m_state = 3;
        m_ackCount = 0;
        sendHeader(answer);
        break;
      }
      m_finished = true;
      break;
    default:
      break;
  }
  return answer;
}
