// Numeric replies: the reply texts, their prebuilt templates and the relay
// of numerics from other servers.
#include "numeric.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "struct.h"
#include "support.h"

char **_ircd_replyarr;
// Bounds the lookup in ircd_reply. After a hand-over it is the count that came with the array,
// which need not equal NUMERIC_SLOTS.
int _ircd_replyarr_size;

namespace {

struct NumericText {
  int num_val;
  const char *num_text; // null: the number is never sent
};

// Bytes of a template before its text: "NNN ", the target room, a space.
constexpr int TEMPLATE_HEAD = 14;
// Offset of the space, one before the text: 4 bytes of number plus 9 of target room gives 13.
constexpr int TEMPLATE_SPACE = 13;

// Row order is free, since each text is filed under its own number, but a number may carry text
// only once and must stay below NUMERIC_SLOTS. The conversions are left unexpanded here:
// ircd_reply returns them as part of a format, so changing one means changing the arguments of
// whoever sends that number.
const NumericText numeric_texts[] = {
    {1, ":Welcome to the Internet Relay Network %s"},
    {2, ":Your host is %s, running version %s"},
    {3, ":This server was created %s"},
    {4, "%s %s oOi biklmnopstv"},
    {5, "%s :are supported by this server"},
    {200, "Link %s%s %s %s"},
    {201, "Try. %s %s"},
    {202, "H.S. %s %s"},
    {203, "???? %s %s"},
    {204, "Oper %s %s"},
    {205, "User %s %s"},
    {206, "Serv %s %dS %dC %s %s"},
    {207, "Service %s %s"},
    {208, "<newtype> 0 %s"},
    {209, "Class %s %d"},
    {211, nullptr},
    {212, "%s %u %u"},
    {213, "%c %s@%s * %s %d %s %s"},
    {214, "%c %s@%s * %s %d %s %s"},
    {215, "%c %s * %s %d %s"},
    {216, "%c %s * %s %d %d :%s"},
    {217, "%s %s@%s %d %d :%s"},
    {218, "%c %s %d %d %d %ld %d %d %d %d %d %d %d"},
    {219, "%c :End of /STATS report"},
    {221, "%s"},
    {222, "%c %s * %s %d %d"},
    {223, "%c %s * %s %d %d"},
    {224, "%c %s * %s %d %d :%s"},
    {225, "%c %s %s %s %d %d"},
    {231, nullptr},
    {232, nullptr},
    {233, nullptr},
    {234, nullptr},
    {235, nullptr},
    {241, "%c %s * %s %d %d"},
    {242, ":Server Up %d days, %d:%02d:%02d"},
    {243, "%c %s@%s * %s %d %s"},
    {244, "%c %s * %s %d %d"},
    {245, "%c %s * %s %d %d"},
    {247, "%s %d %d :%s"},
    {250, ":Highest connection count: %d (%d clients)"},
    {251, ":There are %d users and %d invisible on %d servers"},
    {252, "%d :operator(s) online"},
    {253, "%d :unknown connection(s)"},
    {254, "%d :channels formed"},
    {255, ":I have %d clients and %d servers"},
    {256, ":Administrative info about %s"},
    {257, ":%s"},
    {258, ":%s"},
    {259, ":%s"},
    {261, "File %s %d"},
    {262, "%s :End of /TRACE list."},
    {263, "%s :Server load too high, try again in a while"},
    {300, nullptr},
    {301, "%s :%s"},
    {302, ":%s"},
    {303, ":%s"},
    {304, nullptr},
    {305, ":You are no longer marked as being away"},
    {306, ":You have been marked as being away"},
    {311, "%s %s %s * :%s"},
    {312, "%s %s :%s"},
    {313, "%s :is an IRC Operator"},
    {314, "%s %s %s * :%s"},
    {315, "%s :End of /WHO list."},
    {316, nullptr},
    {317, "%s %ld %ld :seconds idle, signon time"},
    {318, "%s :End of /WHOIS list."},
    {319, "%s :%s"},
    {321, "Channel :Users  Name"},
    {322, "%s %d :%s"},
    {323, ":End of /LIST"},
    {324, "%s %s %s"},
    {329, "%s %u"},
    {331, "%s :No topic is set."},
    {332, "%s :%s"},
    {333, "%s %s %u"},
    {341, "%s %s"},
    {342, "%s :User summoned to irc"},
    {351, "%s.%s %s :%s"},
    {352, "%s %s %s %s %s %s :%d %s"},
    {353, "%s"},
    {361, nullptr},
    {362, "%s :Closed. Status = %d"},
    {363, "%d: Connections Closed"},
    {364, "%s %s :%d %s"},
    {365, "%s :End of /LINKS list."},
    {366, "%s :End of /NAMES list."},
    {367, "%s %s %s %u"},
    {368, "%s :End of Channel Ban List"},
    {369, "%s :End of WHOWAS"},
    {371, ":%s"},
    {372, ":- %s"},
    {373, ":Server INFO"},
    {374, ":End of /INFO list."},
    {375, ":- %s Message of the Day - "},
    {376, ":End of /MOTD command."},
    {381, ":You are now an IRC Operator"},
    {382, "%s :Rehashing"},
    {383, nullptr},
    {384, "%d :Port to local server is\r\n"},
    {385, nullptr},
    {391, "%s :%s"},
    {401, "%s :No such nick/channel"},
    {402, "%s :No such server"},
    {403, "%s :No such channel"},
    {404, "%s :Cannot send to channel"},
    {405, "%s :You have joined too many channels"},
    {406, "%s :There was no such nickname"},
    {407, "%s :Duplicate recipients. No message delivered"},
    {408, nullptr},
    {409, ":No origin specified"},
    {411, ":No recipient given (%s)"},
    {412, ":No text to send"},
    {413, "%s :No toplevel domain specified"},
    {414, "%s :Wildcard in toplevel Domain"},
    {421, "%s :Unknown command"},
    {422, ":MOTD File is missing"},
    {423, "%s :No administrative info available"},
    {424, ":File error doing %s on %s"},
    {431, ":No nickname given"},
    {432, "%s :Erroneus Nickname"},
    {433, "%s :Nickname is already in use."},
    {434, nullptr},
    {435, nullptr},
    {436, "%s :Nickname collision KILL"},
    {437, "%s :Nick/channel is temporarily unavailable"},
    {441, "%s %s :They aren't on that channel"},
    {442, "%s :You're not on that channel"},
    {443, "%s %s :is already on channel"},
    {444, "%s :User not logged in"},
    {445, ":SUMMON has been disabled"},
    {446, ":USERS has been disabled"},
    {451, ":You have not registered"},
    {461, "%s :Not enough parameters"},
    {462, ":You may not reregister"},
    {463, ":Your host isn't among the privileged"},
    {464, ":Password Incorrect"},
    {465, ":You are banned from this server: %s"},
    {466, nullptr},
    {467, "%s :Channel key already set"},
    {471, "%s :Cannot join channel (+l)"},
    {472, "%c :is unknown mode char to me"},
    {473, "%s :Cannot join channel (+i)"},
    {474, "%s :Cannot join channel (+b)"},
    {475, "%s :Cannot join channel (+k)"},
    {476, "%s :Bad Channel Mask"},
    {481, ":Permission Denied- You're not an IRC operator"},
    {482, "%s :You're not channel operator"},
    {483, ":You cant kill a server!"},
    {491, ":No O-lines for your host"},
    {492, nullptr},
    {501, ":Unknown MODE flag %c"},
    {502, ":Cant change mode for other users"},
    {503, ":Message could not be delivered to %s"},
};

char reply_buffer[NUMERIC_BUFSIZE];

} // namespace

// Turns each table row with a text into one heap template, laid out so that ircd_reply only has to
// copy pieces. Row 221 with text "%s" takes 17 bytes: "221 " at 0 to 3, target room at 4 to 12,
// the space at 13, "%s" at 14 and 15, the terminator at 16.
void numeric_init() {
  if (_ircd_replyarr) {
    for (int i = 0; i < _ircd_replyarr_size; i++) support_free(_ircd_replyarr[i]);
    support_free(_ircd_replyarr);
  }
  // The duplicate check below and the empty slots of numbers without text both need this memory to
  // start out as null pointers.
  _ircd_replyarr = static_cast<char **>(support_malloc(sizeof(char *) * NUMERIC_SLOTS));
  ircd_assert("lib/numeric", _ircd_replyarr != NULL);
  _ircd_replyarr_size = NUMERIC_SLOTS;
  for (const NumericText *n = numeric_texts; n < std::end(numeric_texts); n++) {
    // Rows with a null text leave their slot unfilled, which ircd_reply treats as an error, not as
    // an empty reply.
    if (!n->num_val || !n->num_text) continue;
    ircd_assert("lib/numeric", n->num_val > 0 && n->num_val < NUMERIC_SLOTS);
    // A second text for the same number would overwrite the first pointer and leak its template.
    ircd_assert("lib/numeric", !_ircd_replyarr[n->num_val]);
    size_t len = strlen(n->num_text);
    char *t = static_cast<char *>(support_malloc(len + TEMPLATE_HEAD + 1));
    ircd_assert("lib/numeric", t != NULL);
    // Size 5 is three digits, the space and a terminator that lands on byte 4, inside the target
    // room, where ircd_reply does not read.
    snprintf(t, 5, "%03d ", n->num_val);
    t[TEMPLATE_SPACE] = ' ';
    memcpy(t + TEMPLATE_HEAD, n->num_text, len + 1);
    _ircd_replyarr[n->num_val] = t;
  }
}

// Joins three pieces: the first 4 template bytes, the target, and the template from its space on.
// For 221 and target bob the buffer reads "221 bob %s", with the unused target room skipped.
const char *ircd_reply(int n, const char *target) {
  const char *str = NULL;
  // A missing array, a number out of range and an empty slot all end as null and meet the same
  // assertion.
  if (_ircd_replyarr && n >= 0 && n < _ircd_replyarr_size) str = _ircd_replyarr[n];
  ircd_assert("lib/numeric", str != NULL);
  if (!target) target = "*";
  size_t tlen = strlen(target);
  // Refused rather than cut, so callers must be ready for a null format.
  if (tlen > NUMERIC_TARGETLEN) return nullptr;
  memcpy(reply_buffer, str, 4);
  memcpy(reply_buffer + 4, target, tlen);
  // Starts at the space so that it separates target and text. The size passed is what remains of
  // the buffer, 512 - 4 - 3 = 505 for a three-letter target.
  support_strncpy(reply_buffer + 4 + tlen, str + TEMPLATE_SPACE,
                  sizeof reply_buffer - 4 - tlen);
  return reply_buffer;
}

// Passes the pointer only; the array and its templates are neither copied nor released, and the
// variables here keep their values. Either output may be null.
void numeric_deinit_reload(char ***array, int *count) {
  if (array) *array = _ircd_replyarr;
  if (count) *count = _ircd_replyarr_size;
}

// Takes the place of numeric_init after a reload. Nothing is copied or rebuilt, so the templates
// keep the texts and byte layout of the build that made them, and TEMPLATE_SPACE has to agree with
// it.
void numeric_init_reload(char **array, int count) {
  _ircd_replyarr = array;
  _ircd_replyarr_size = count;
}
