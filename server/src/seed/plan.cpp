/*
 * Holds the demo catalogue as plain data, together with the conversion of an item's tags to JSON.
 * catalogue_plan lists the items in order, each with a title, kind, client, status, text, tags,
 * notes, media recipe, Special marker and a flag. Small helpers build the recipes, so an entry
 * spells out little more than the values that set it apart. No media is made here: a recipe just
 * holds arguments such as pattern, codec, size, pages and style. tags_json works on one TagPlan at
 * a time and shares no state with the list.
 */
#include "seed/plan.hpp"

namespace seed {

using records::Json;

// Field names and JSON keys differ: lines becomes serviceLines, crowd becomes crowdPleaser and
// budget becomes budgetBand. Renaming a struct field therefore need not change the output. The
// JSON library turns a braced list into an object when its elements are pairs that start with a
// string, so each inner entry has to stay a key with one value.
Json tags_json(const TagPlan& t) {
  // An unset optional becomes null, so its key is still present in the output. The test is for
  // presence, not for truth: a score of 0 would come out as 0 and not as null.
  auto opt_int = [](const std::optional<int>& v) { return v ? Json(*v) : Json(); };
  auto opt_str = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return Json{{"facets",
               {{"sectors", t.sectors},
                {"serviceLines", t.lines},
                {"regions", t.regions},
                {"deliveryTypes", t.delivery},
                {"projectScales", t.scales},
                {"clientTypes", t.clients},
                {"years", t.years}}},
              {"signals",
               {{"crowdPleaser", opt_int(t.crowd)},
                {"dealCloser", opt_int(t.closer)},
                {"wowFactor", opt_int(t.wow)},
                {"technicalDepth", opt_int(t.depth)},
                {"audienceFit", t.audience},
                {"answersObjection", t.objections},
                {"budgetBand", t.budget},
                {"showWhen", opt_str(t.show_when)},
                {"avoidWhen", opt_str(t.avoid_when)}}}};
}

namespace {

// The values follow the field order of VideoSpec: pattern, codec, seconds, width, height, hue,
// tone. The size is fixed at 960x540, which is 16:9 and even on both sides, as 4:2:0 encoding
// needs. seconds and hue are neighbouring ints, so swapping them in a call still compiles.
MediaPlan video(const char* pattern, const char* codec, int seconds, int hue, int tone = 440) {
  MediaPlan m;
  m.kind = MediaKind::kVideo;
  m.video = {pattern, codec, seconds, 960, 540, hue, tone};
  return m;
}

// ext is given without its dot, as in png or jpg, while make_image looks for .png at the end of a
// path. Whoever builds the path has to add the dot.
MediaPlan image(int w, int h, const char* ext, int style) {
  MediaPlan m;
  m.kind = MediaKind::kImage;
  m.width = w;
  m.height = h;
  m.image_ext = ext;
  m.style = style;
  return m;
}

// Links are optional and taken by value, then moved into the plan. Their page numbers count from 1
// and must not exceed pages, because make_deck draws a link only on the page whose number matches.
MediaPlan deck(int pages, int style, std::vector<seed_media::DeckLink> links = {}) {
  MediaPlan m;
  m.kind = MediaKind::kDeck;
  m.pages = pages;
  m.style = style;
  m.links = std::move(links);
  return m;
}

// Reuses deck for pages and style and then overwrites the kind, so the order matters: deck sets
// kDeck itself. There is no links parameter, so a slides plan starts with an empty list.
MediaPlan slides(int pages, int style) {
  MediaPlan m = deck(pages, style);
  m.kind = MediaKind::kSlides;
  return m;
}

}  // namespace

// Builds the list afresh on each call and returns it by value, so a caller may change its copy.
// Each Special marker other than kNone is used by exactly one item; removing that item or
// resetting its marker takes that state out of the demo data altogether.
std::vector<ItemPlan> catalogue_plan() {
  // The tags use designated initialisers, which C++ accepts only in declaration order: a field may
  // be skipped but not moved. The outer fields are positional, so a new one has to be added at the
  // same place in each entry. Tag slugs are plain strings that nothing here checks, so a misspelt
  // one still compiles. Scores in this list run from 1 to 5.
  std::vector<ItemPlan> p;
  // Videos ------------------------------------------------------------------------------
  p.push_back({"Harbour Tower launch film", "video", "Marlow Developments", "published",
               "The launch film for a 40-storey waterfront tower, cut for sales suites.",
               {.sectors = {"real-estate"}, .lines = {"motion-design"}, .regions = {"uae"},
                .delivery = {"product-video"}, .scales = {"building"}, .clients = {"developer"},
                .years = {2024}, .crowd = 4, .closer = 5, .wow = 5, .depth = 2,
                .audience = {"c-suite", "creative"}, .objections = {"trust-reference", "engagement-uncertain"},
                .budget = {"500k-1m"},
                .show_when = "Open with it when the buyer is a developer before launch.",
                .avoid_when = "Skip it for procurement-only rooms."},
               {"First cut for the launch event.", "Re-graded for the sales suite screens and a shorter ending."},
               video("testsrc2", "h264", 24, 0, 440), Special::kNone, false});
  // The title comes from a constant, so code that looks for this item by that constant keeps
  // matching when the wording changes. In make_video the codec hevc selects libx265 and the hvc1
  // tag. No avoid_when is given, so tags_json writes avoidWhen as null.
  p.push_back({kAdvanceTitle, "video", "Riyadh Falcons FC", "published",
               "How the stadium roof lighting turns a matchday into a show.",
               {.sectors = {"sports"}, .lines = {"motion-design"}, .regions = {"saudi-arabia"},
                .delivery = {"explainer-film"}, .scales = {"city-mega-project"}, .clients = {"sports-club"},
                .years = {2023}, .crowd = 5, .closer = 3, .wow = 5, .depth = 1,
                .audience = {"end-user", "c-suite"}, .objections = {"engagement-uncertain"},
                .budget = {"1m-plus"}, .show_when = "A strong opener for any sports club."},
               {"Reveal film as shown at the club's season launch."},
               video("smptehdbars", "hevc", 12, 40, 523), Special::kNone, true});
  // The reverse of the item above: avoid_when is set and show_when is not, so showWhen is the null
  // one. Hue 120 turns the testsrc2 colours by a third of the circle, which sets this clip apart
  // from the launch film made from the same pattern at hue 0.
  p.push_back({"Clinic wayfinding explainer", "video", "Nordlicht Health", "published",
               "Patients find their way through a 600-bed hospital with signage and an app.",
               {.sectors = {"healthcare"}, .lines = {"ux-research"}, .regions = {"europe"},
                .delivery = {"explainer-film"}, .scales = {"building"}, .clients = {"healthcare-provider"},
                .years = {2022}, .crowd = 3, .closer = 4, .wow = 2, .depth = 4,
                .audience = {"technical", "procurement"}, .objections = {"roi-unclear", "tech-risk"},
                .budget = {"150k-500k"},
                .avoid_when = "Avoid when the room wants spectacle over process."},
               {"Explainer with measured walking-time savings."},
               video("testsrc2", "h264", 18, 120, 392), Special::kNone, true});
  // Scores and lists are filled in but both hints are left out, so showWhen and avoidWhen are null
  // together. Readers of the signals must cope with scores that come without any advice text.
  p.push_back({"Fan loyalty app walkthrough", "video", "Riyadh Falcons FC", "published",
               "Points, seats and rewards in one club app.",
               {.sectors = {"sports"}, .lines = {"loyalty-programs"}, .regions = {"gcc-other"},
                .delivery = {"product-video"}, .scales = {"brand-campaign"}, .clients = {"sports-club"},
                .years = {2024}, .crowd = 4, .closer = 4, .wow = 3, .depth = 3,
                .audience = {"end-user", "creative"}, .objections = {"engagement-uncertain", "budget"},
                .budget = {"50k-150k"}},
               {"Walkthrough of the season-ticket journey."},
               video("rgbtestsrc", "h264", 15, 200, 659), Special::kNone, false});
  // The one ProRes clip in the plan. In make_video this codec brings 10-bit 4:2:2 pictures and PCM
  // sound instead of the 8-bit 4:2:0 and AAC of the others. At 25 frames a second, 8 seconds is
  // 200 frames. The note speaks of a proxy, so keep the note and the codec in step.
  p.push_back({"Payments checkout in ninety seconds", "video", "Copperline Bank", "published",
               "A card-present checkout integrated into a bank's merchant app.",
               {.sectors = {"digital-transformation"}, .lines = {"payments-integration"}, .regions = {"usa"},
                .delivery = {"product-video"}, .scales = {"single-unit"}, .clients = {"enterprise"},
                .years = {2025}, .crowd = 3, .closer = 5, .wow = 2, .depth = 5,
                .audience = {"technical"}, .objections = {"tech-risk", "timeline"},
                .budget = {"150k-500k"},
                .show_when = "Reach for it when the CTO asks how long integration takes."},
               {"Master delivered in ProRes; proxy for presenting."},
               video("smptebars", "prores", 8, 300, 349), Special::kNone, true});
  // The longest clip: 40 seconds at 25 frames a second makes 1000 frames to compute and encode,
  // all within the 600-second limit that make_video sets. The description promises forty seconds,
  // so change the two together.
  p.push_back({"Expo pavilion fit-out timelapse", "video", "Dubai Events Office", "published",
               "Twelve weeks of pavilion build compressed into forty seconds.",
               {.sectors = {"events-activations"}, .lines = {"exhibit-fitout"}, .regions = {"uae"},
                .delivery = {"trade-stand"}, .scales = {"single-unit"}, .clients = {"government"},
                .years = {2021}, .crowd = 5, .closer = 2, .wow = 5, .depth = 2,
                .audience = {"c-suite", "end-user"}, .objections = {"timeline"}, .budget = {"500k-1m"},
                .show_when = "Use it when the deadline worries them."},
               {"Timelapse with the opening-night finale."},
               video("mandelbrot", "h264", 40, 0, 494), Special::kNone, false});
  // The one clip that uses the older testsrc pattern. As with the loyalty walkthrough, both hints
  // stay unset, here with low scores throughout.
  p.push_back({"Campus orientation film", "video", "Pacific Crest University", "published",
               "A five-minute orientation cut down to its best moments.",
               {.sectors = {"education-training"}, .lines = {"motion-design"}, .regions = {"apac"},
                .delivery = {"training-module"}, .scales = {"community"}, .clients = {"education"},
                .years = {2020}, .crowd = 3, .closer = 2, .wow = 2, .depth = 1,
                .audience = {"end-user"}, .objections = {"in-house-capability"}, .budget = {"under-50k"}},
               {"Orientation highlights."},
               video("testsrc", "h264", 10, 60, 587), Special::kNone, false});
  // The longest title in the plan, at 91 characters, so whatever shows or stores titles meets a
  // long one; shortening it loses that case. It also carries two sectors, so it belongs under both
  // when items are grouped by sector.
  p.push_back({"Resort guest journey: a day at Coral Bay, from the arrival lounge to the last sunset dinner",
               "video", "Coral Bay Resorts", "published",
               "The guest app, the room tablet and the concierge desk working as one.",
               {.sectors = {"tourism-hospitality", "hospitality-tech"}, .lines = {"ux-research"},
                .regions = {"gcc-other"}, .delivery = {"campaign-microsite"}, .scales = {"community"},
                .clients = {"brand"}, .years = {2023}, .crowd = 4, .closer = 3, .wow = 4, .depth = 2,
                .audience = {"creative", "c-suite"}, .objections = {"roi-unclear"}, .budget = {"500k-1m"},
                .show_when = "Show it to hospitality brands who think in guest journeys."},
               {"Journey film with guest interviews."},
               video("testsrc2", "h264", 30, 160, 330), Special::kNone, false});
  // The scores pull in opposite directions, with wow at 1 and depth at 5, so this item lands at
  // different ends of a list depending on which signal sorts it. Its pattern is shared with the
  // stadium film, but hue 260 against 40 gives it other colours.
  p.push_back({"Defence logistics dashboard tour", "video", "Northgate Systems", "published",
               "Fleet readiness at a glance for a national programme.",
               {.sectors = {"defence"}, .lines = {"data-dashboards"}, .regions = {"usa"},
                .delivery = {"analytics-tool"}, .scales = {"national-program"}, .clients = {"government"},
                .years = {2019}, .crowd = 2, .closer = 4, .wow = 1, .depth = 5,
                .audience = {"technical", "procurement"}, .objections = {"tech-risk", "trust-reference"},
                .budget = {"1m-plus"}, .avoid_when = "Never in a consumer-brand meeting."},
               {"Tour of the readiness dashboards."},
               video("smptehdbars", "h264", 20, 260, 415), Special::kNone, false});
  // The tags stop at years, so this item has facets and no signals. tags_json still writes the
  // whole signals object, with null for the four scores and the two hints, and a reader must not
  // take a missing score for a low one.
  p.push_back({"Web3 ticketing pilot recap", "video", "Blockhaus Agency", "published",
               "What happened when a festival sold its tickets on-chain.",
               {.sectors = {"web3"}, .lines = {"online-communities"}, .regions = {"europe"},
                .delivery = {"campaign-microsite"}, .scales = {"brand-campaign"}, .clients = {"agency"},
                .years = {2022}},
               {"Pilot recap for the agency's clients."},
               video("rgbtestsrc", "h264", 6, 90, 698), Special::kNone, true});
  // Marked kStillConverting, yet it carries a complete recipe, 6 seconds of HEVC, unlike the two
  // items at the end of the list whose plans are empty. Its status is published all the same:
  // status and Special are set independently.
  p.push_back({"Community app launch teaser", "video", "Marlow Developments", "published",
               "A teaser for the residents' app of a new community.",
               {.sectors = {"real-estate"}, .lines = {"online-communities"}, .regions = {"saudi-arabia"},
                .delivery = {"brand-portal"}, .scales = {"community"}, .clients = {"developer"},
                .years = {2025}},
               {"Teaser master uploaded from the edit suite."},
               video("testsrc2", "hevc", 6, 220, 554), Special::kStillConverting, true});
  // A draft whose Special is kFailedDerivation. Only two of the four scores are set, so tags_json
  // gives crowdPleaser 4, dealCloser null, wowFactor 4 and technicalDepth null. This is the one
  // item here with a partly filled set of scores.
  p.push_back({"Broadcast graphics package", "video", "Atelier Moreau", "draft",
               "Openers, lower thirds and stings for a streaming launch.",
               {.sectors = {"entertainment"}, .lines = {"motion-design"}, .regions = {"global"},
                .delivery = {"explainer-film"}, .scales = {"brand-campaign"}, .clients = {"brand"},
                .years = {2021}, .crowd = 4, .wow = 4},
               {"Package reel, rough cut."},
               video("smptebars", "hevc", 5, 330, 466), Special::kFailedDerivation, true});
  // Images ------------------------------------------------------------------------------
  p.push_back({"Harbour Tower lobby render", "image", "Marlow Developments", "published",
               "The double-height lobby at dusk.",
               {.sectors = {"real-estate"}, .lines = {"photo-production"}, .regions = {"uae"},
                .delivery = {"brand-portal"}, .scales = {"building"}, .clients = {"developer"},
                .years = {2024}, .crowd = 4, .closer = 4, .wow = 5, .depth = 1,
                .audience = {"c-suite", "creative"}, .objections = {"trust-reference"},
                .budget = {"500k-1m"}, .show_when = "Pair it with the launch film."},
               {"First render.", "Final render with the approved materials."},
               image(1600, 900, "png", 0), Special::kNone, true});
  // The jpg extension sends make_image through its second step: cairo writes a PNG beside the
  // target, ffmpeg converts it and the PNG is removed. The height of 853 is odd, so a thumbnail
  // 640 wide, exactly 426.5 high, has to be rounded to the even 426.
  p.push_back({"Matchday fan zone photo set", "image", "Riyadh Falcons FC", "published",
               "The fan zone two hours before kick-off.",
               {.sectors = {"sports"}, .lines = {"photo-production"}, .regions = {"saudi-arabia"},
                .delivery = {"trade-stand"}, .scales = {"single-unit"}, .clients = {"sports-club"},
                .years = {2023}, .crowd = 5, .closer = 2, .wow = 4, .depth = 1,
                .audience = {"end-user"}, .objections = {"engagement-uncertain"}},
               {"Selected frames."},
               image(1280, 853, "jpg", 1), Special::kNone, true});
  // With style 2 the gradient runs from palette entry 2 to a brighter entry 3. A png extension
  // means that cairo's output is the final file and no ffmpeg run is needed.
  p.push_back({"Clinic dashboard screens", "image", "Nordlicht Health", "published",
               "Bed occupancy and discharge forecasts on one screen.",
               {.sectors = {"healthcare"}, .lines = {"data-dashboards"}, .regions = {"europe"},
                .delivery = {"reporting-suite"}, .scales = {"building"}, .clients = {"healthcare-provider"},
                .years = {2025}, .crowd = 2, .closer = 4, .wow = 2, .depth = 4,
                .audience = {"technical"}, .objections = {"roi-unclear"}, .budget = {"150k-500k"}},
               {"Screens from the pilot ward."},
               image(1440, 900, "png", 2), Special::kNone, true});
  // Facets without signals again, this time on an image. Style 3 blends palette entry 3 into entry
  // 4, and the file goes through the JPEG conversion.
  p.push_back({"Pop-up store concept boards", "image", "Atelier Moreau", "published",
               "Three concepts for a six-week pop-up.",
               {.sectors = {"marketing-ad-creative"}, .lines = {"exhibit-fitout"}, .regions = {"europe"},
                .delivery = {"trade-stand"}, .scales = {"single-unit"}, .clients = {"brand"},
                .years = {2022}},
               {"Concept boards as presented."},
               image(1200, 800, "jpg", 3), Special::kNone, false});
  // Another image without scores or hints. It differs from the concept boards in going straight to
  // PNG and in its style, 4, which blends palette entry 4 into entry 5.
  p.push_back({"Training portal screenshots", "image", "Pacific Crest University", "published",
               "Course catalogue and progress pages.",
               {.sectors = {"education-training"}, .lines = {"website-builds"}, .regions = {"apac"},
                .delivery = {"training-module"}, .scales = {"community"}, .clients = {"education"},
                .years = {2020}},
               {"Screenshots from the live portal."},
               image(1280, 800, "png", 4), Special::kNone, false});
  // Marked kFailedUpload but given a full image recipe. Style 5 is the last palette entry, so the
  // gradient's far end uses 6 % 6 = 0 and wraps round to the first colour. Adding a palette entry
  // would change this picture.
  p.push_back({"Hospitality tablet menu mock-ups", "image", "Coral Bay Resorts", "published",
               "In-room dining on the bedside tablet.",
               {.sectors = {"hospitality-tech"}, .lines = {"ux-research"}, .regions = {"gcc-other"},
                .delivery = {"price-calculator"}, .scales = {"single-unit"}, .clients = {"brand"},
                .years = {2024}, .crowd = 3, .closer = 3, .wow = 3, .depth = 3,
                .audience = {"creative"}, .objections = {"budget"}, .budget = {"under-50k"},
                .avoid_when = "Not for rooms that expect a finished product."},
               {"Mock-ups for the menu refresh."},
               image(1280, 720, "png", 5), Special::kFailedUpload, false});
  // An archived item that keeps its scores but has no audience, objection or budget tags. It
  // shares style 1 with the matchday photos, so both have the same colours and the same sequence
  // of circles and rectangles, and differ in their proportions.
  p.push_back({"Old brand portal key visual", "image", "Blockhaus Agency", "archived",
               "The key visual of a retired brand portal.",
               {.sectors = {"other"}, .lines = {"website-builds"}, .regions = {"global"},
                .delivery = {"brand-portal"}, .scales = {"brand-campaign"}, .clients = {"agency"},
                .years = {2019}, .crowd = 2, .closer = 1, .wow = 2, .depth = 1},
               {"Key visual."},
               image(1200, 675, "jpg", 1), Special::kNone, true});
  // A draft image without signals, and the largest picture in the plan at 1600x1000. It repeats
  // the style of the clinic screens, so the two look alike apart from their size.
  p.push_back({"Smart city sensor map", "image", "Northgate Systems", "draft",
               "Air quality and footfall sensors across a district.",
               {.sectors = {"digital-transformation"}, .lines = {"data-dashboards"}, .regions = {"saudi-arabia"},
                .delivery = {"analytics-tool"}, .scales = {"city-mega-project"}, .clients = {"government"},
                .years = {2025}},
               {"Working map."},
               image(1600, 1000, "png", 2), Special::kNone, false});
  // Decks -------------------------------------------------------------------------------
  p.push_back({"Harbour Tower sales deck", "deck", "Marlow Developments", "published",
               "The twelve pages the sales team walks every buyer through.",
               {.sectors = {"real-estate"}, .lines = {"website-builds"}, .regions = {"uae"},
                .delivery = {"campaign-microsite"}, .scales = {"building"}, .clients = {"developer"},
                .years = {2024}, .crowd = 3, .closer = 5, .wow = 3, .depth = 3,
                .audience = {"c-suite", "procurement"}, .objections = {"budget", "roi-unclear", "timeline"},
                .budget = {"500k-1m"}, .show_when = "Close with it once the price question comes up."},
               {"Draft for the launch event.", "Updated payment plan and floor plates.",
                "Final pricing and the sold-out floors marked."},
               deck(12, 0), Special::kNone, true});
  // Each link names its page first, and pages 2, 3 and 4 all lie within the 8 pages of the deck;
  // shortening it below 4 would silently drop links. With one link to a page, each box sits at the
  // top of the link column, at y = 200. Two service lines and two years make this item match
  // several facet values.
  p.push_back({"Stadium experience proposal with video links", "deck", "Riyadh Falcons FC", "published",
               "The matchday proposal, with the films it refers to linked from the pages.",
               {.sectors = {"sports"}, .lines = {"motion-design", "ar-experiences"}, .regions = {"saudi-arabia"},
                .delivery = {"campaign-microsite"}, .scales = {"city-mega-project"}, .clients = {"sports-club"},
                .years = {2023, 2024}, .crowd = 4, .closer = 4, .wow = 4, .depth = 2,
                .audience = {"c-suite", "end-user"}, .objections = {"engagement-uncertain"},
                .budget = {"1m-plus"}},
               {"Proposal with linked reference films."},
               deck(8, 1,
                    {{2, "Watch the reveal on YouTube", "https://www.youtube.com/watch?v=aqz-KE-bpKQ"},
                     {3, "Crowd reactions on Vimeo", "https://vimeo.com/76979871"},
                     {4, "Full specification on Drive",
                      "https://drive.google.com/file/d/1a2B3c4D5e6F7g8H9i0J/view"}}),
               Special::kNone, true});
  // Its links sit on pages 2 and 5 of 6, so pages without a link lie between them. Cutting the
  // deck to 4 pages would lose the second link without an error, since make_deck skips a page
  // number it never reaches.
  p.push_back({"Data dashboards capability overview", "deck", "Copperline Bank", "published",
               "What our data team builds, with links to two recorded demos.",
               {.sectors = {"digital-transformation"}, .lines = {"data-dashboards"}, .regions = {"usa"},
                .delivery = {"reporting-suite"}, .scales = {"national-program"}, .clients = {"enterprise"},
                .years = {2025}, .crowd = 2, .closer = 4, .wow = 2, .depth = 5,
                .audience = {"technical"}, .objections = {"tech-risk", "in-house-capability"},
                .budget = {"150k-500k"},
                .show_when = "When they say their own team could build it."},
               {"Overview with demo links."},
               deck(6, 2,
                    {{2, "Demo recording on YouTube", "https://www.youtube.com/watch?v=ScMzIvxBSi4"},
                     {5, "Architecture notes on Drive",
                      "https://drive.google.com/file/d/0B9x8y7z6w5v4u3t2s1r/view"}}),
               Special::kNone, false});
  // The page count is stated in the description as well as in the recipe, so eighteen and 18 have
  // to change together. Two notes and two years give this deck more than one value in both lists.
  p.push_back({"Healthcare UX research findings", "deck", "Nordlicht Health", "published",
               "Eighteen pages of findings from forty patient interviews.",
               {.sectors = {"healthcare"}, .lines = {"ux-research"}, .regions = {"europe"},
                .delivery = {"reporting-suite"}, .scales = {"building"}, .clients = {"healthcare-provider"},
                .years = {2021, 2022}, .crowd = 2, .closer = 3, .wow = 1, .depth = 5,
                .audience = {"technical", "procurement"}, .objections = {"trust-reference", "roi-unclear"},
                .budget = {"150k-500k"}},
               {"Interim findings.", "Final findings with the recommendations."},
               deck(18, 3), Special::kNone, false});
  // The one item built with slides, so its kind is kSlides while the item itself is still listed
  // as a deck. Code that chooses by media kind has to handle both. Three years are tagged, the
  // most of any item here.
  p.push_back({"Exhibit fit-out case studies", "deck", "Dubai Events Office", "published",
               "Five pavilions, converted from the original slides.",
               {.sectors = {"events-activations"}, .lines = {"exhibit-fitout"}, .regions = {"uae"},
                .delivery = {"trade-stand"}, .scales = {"single-unit"}, .clients = {"government"},
                .years = {2021, 2022, 2023}, .crowd = 4, .closer = 4, .wow = 4, .depth = 3,
                .audience = {"procurement", "c-suite"}, .objections = {"trust-reference", "timeline"},
                .budget = {"500k-1m"}},
               {"Case studies from the slides, with a PDF rendition."},
               slides(10, 4), Special::kNone, true});
  // A draft deck in style 5. make_deck colours bar n with palette entry (5 + n) % 6, so the bars
  // on its content pages run through entries 5, 0, 1, 2, 3 and 4.
  p.push_back({"Loyalty programme economics", "deck", "Copperline Bank", "draft",
               "What a points programme costs and returns in year one.",
               {.sectors = {"marketing-ad-creative"}, .lines = {"loyalty-programs"}, .regions = {"gcc-other"},
                .delivery = {"price-calculator"}, .scales = {"brand-campaign"}, .clients = {"enterprise"},
                .years = {2023}, .crowd = 2, .closer = 4, .wow = 1, .depth = 3,
                .audience = {"procurement"}, .objections = {"budget", "roi-unclear"}, .budget = {"50k-150k"}},
               {"Working draft."},
               deck(5, 5), Special::kNone, false});
  // The shortest deck: page 1 carries the title and pages 2 and 3 the charts, which matches the
  // three pages in the description. It has no signals, and it shares style 0 with the tower's
  // sales deck.
  p.push_back({"Education platform pitch", "deck", "Pacific Crest University", "published",
               "Three pages for a first meeting.",
               {.sectors = {"education-training"}, .lines = {"online-communities"}, .regions = {"apac"},
                .delivery = {"training-module"}, .scales = {"community"}, .clients = {"education"},
                .years = {2020}},
               {"Pitch."},
               deck(3, 0), Special::kNone, true});
  // The longest deck at 24 pages, which fits its avoid_when hint about short meetings; show_when
  // is unset. It is tagged with two regions. No other item has this client, so it is the case of a
  // client with a single item.
  p.push_back({"Tourism board partnership deck", "deck", "Visit Coral Coast", "published",
               "A national tourism partnership, region by region.",
               {.sectors = {"tourism-hospitality"}, .lines = {"website-builds"}, .regions = {"global", "north-africa"},
                .delivery = {"campaign-microsite"}, .scales = {"national-program"}, .clients = {"government"},
                .years = {2021}, .crowd = 3, .closer = 3, .wow = 3, .depth = 2,
                .audience = {"c-suite"}, .objections = {"timeline", "trust-reference"}, .budget = {"1m-plus"},
                .avoid_when = "Too long for a thirty-minute meeting."},
               {"Partnership proposal."},
               deck(24, 1), Special::kNone, false});
  // The one item whose status is superseded, so changing it removes that status from the demo
  // data. It has all four scores, but no audience, objection or budget tags and no hints.
  p.push_back({"Defence sector credentials 2020", "deck", "Northgate Systems", "superseded",
               "The credentials deck before the 2023 rewrite.",
               {.sectors = {"defence"}, .lines = {"data-dashboards"}, .regions = {"usa"},
                .delivery = {"analytics-tool"}, .scales = {"national-program"}, .clients = {"government"},
                .years = {2020}, .crowd = 2, .closer = 3, .wow = 1, .depth = 4},
               {"Credentials."},
               deck(4, 2), Special::kNone, false});
  // Archived like the old key visual, but without any signals, so the two archived items cover
  // both the scored and the unscored case.
  p.push_back({"Web3 community playbook", "deck", "Blockhaus Agency", "archived",
               "How we ran token-gated communities.",
               {.sectors = {"web3"}, .lines = {"online-communities"}, .regions = {"europe"},
                .delivery = {"brand-portal"}, .scales = {"brand-campaign"}, .clients = {"agency"},
                .years = {2022}},
               {"Playbook."},
               deck(7, 3), Special::kNone, false});
  // Items the studio board lists as needing attention ------------------------------------
  p.push_back({"Exhibition stand lighting study", "video", "Dubai Events Office", "published",
               "Lighting tests for the next stand; nothing uploaded yet.",
               {.sectors = {"events-activations"}, .lines = {"exhibit-fitout"}, .regions = {"uae"},
                .years = {2025}},
               {"Opened for the lighting tests."},
               MediaPlan{}, Special::kNoUpload, true});
  // The default MediaPlan carries no recipe chosen here, and the marker tells the two items of
  // this group apart: kPendingUpload here, kNoUpload above. Both are published, so that status
  // alone does not prove that an item has media. Delivery, scale and client tags are left out as
  // well, which makes these the two items with incomplete facets.
  p.push_back({"Retail kiosk demo", "video", "Atelier Moreau", "published",
               "A self-service kiosk demo whose upload never finished.",
               {.sectors = {"marketing-ad-creative"}, .lines = {"website-builds"}, .regions = {"europe"},
                .years = {2025}},
               {"Kiosk demo."},
               MediaPlan{}, Special::kPendingUpload, true});
  return p;
}

}  // namespace seed
