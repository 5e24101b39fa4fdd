#pragma once
// Value sets of the catalogue, spelled as the interface spells them.
#include <algorithm>
#include <array>
#include <string_view>

namespace vocab {

inline constexpr std::array<std::string_view, 12> kSectors{"real-estate",
                                                           "events-activations",
                                                           "digital-transformation",
                                                           "sports",
                                                           "entertainment",
                                                           "healthcare",
                                                           "education-training",
                                                           "web3",
                                                           "tourism-hospitality",
                                                           "marketing-ad-creative",
                                                           "defence",
                                                           "other"};
inline constexpr std::array<std::string_view, 9> kServiceLines{
    "motion-design",      "website-builds",       "data-dashboards",
    "ux-research",        "exhibit-fitout",       "loyalty-programs",
    "online-communities", "payments-integration", "photo-production"};
inline constexpr std::array<std::string_view, 7> kRegions{
    "saudi-arabia", "uae", "gcc-other", "usa", "europe", "apac", "global"};
inline constexpr std::array<std::string_view, 9> kDeliveryTypes{
    "campaign-microsite", "product-video",   "brand-portal",     "analytics-tool", "trade-stand",
    "explainer-film",     "training-module", "price-calculator", "reporting-suite"};
inline constexpr std::array<std::string_view, 6> kProjectScales{
    "single-unit",       "building",         "community",
    "city-mega-project", "national-program", "brand-campaign"};
inline constexpr std::array<std::string_view, 8> kClientTypes{
    "government", "developer", "enterprise",          "brand",
    "agency",     "education", "healthcare-provider", "sports-club"};
inline constexpr std::array<std::string_view, 5> kAudienceFits{
    "c-suite", "technical", "procurement", "creative", "end-user"};
inline constexpr std::array<std::string_view, 5> kBudgetBands{"under-50k", "50k-150k", "150k-500k",
                                                              "500k-1m", "1m-plus"};
inline constexpr std::array<std::string_view, 8> kObjections{
    "budget",          "timeline",  "roi-unclear", "in-house-capability",
    "trust-reference", "tech-risk", "scope-creep", "engagement-uncertain"};
inline constexpr std::array<std::string_view, 5> kProjectStages{
    "pre-launch", "construction", "pre-sales", "post-handover", "operating"};

inline constexpr std::array<std::string_view, 3> kItemKinds{"video", "image", "deck"};
inline constexpr std::array<std::string_view, 4> kItemStatuses{"draft", "published", "superseded",
                                                               "archived"};
inline constexpr std::array<std::string_view, 5> kArtifactRoles{"source", "proxy", "rendition",
                                                                "thumbnail", "poster"};
inline constexpr std::array<std::string_view, 4> kUserRoles{"super_admin", "admin", "operator",
                                                            "rep"};
inline constexpr std::array<std::string_view, 4> kPlatforms{"windows", "macos", "linux", "web"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The list facets of an item, in the order the tags record holds them.
inline constexpr std::array<std::string_view, 7> kFacetLists{
    "sectors", "serviceLines", "regions", "deliveryTypes", "projectScales", "clientTypes", "years"};
inline constexpr std::array<std::string_view, 4> kScoreSignals{"crowdPleaser", "dealCloser",
                                                               "wowFactor", "technicalDepth"};
inline constexpr std::array<std::string_view, 3> kListSignals{"audienceFit", "answersObjection",
                                                              "budgetBand"};
inline constexpr std::array<std::string_view, 2> kTextSignals{"showWhen", "avoidWhen"};

}  // namespace vocab
