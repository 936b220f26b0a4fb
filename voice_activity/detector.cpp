/*
 * Holds the single compiled BasicDetector<DefaultPredictor> that the header's extern declaration
 * relies on.
 */
#include "voice_activity/detector.hpp"

namespace voice_activity {

template class BasicDetector<DefaultPredictor>;

}  // namespace voice_activity
