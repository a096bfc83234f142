// The built-in English texts of the 190 language messages and the
// conversions their callers pass. A text read from a language file is used
// only when its conversions match the signature here; otherwise the
// built-in text stands in. "data/msg/messages.gb" holds the same texts.
//
// Signature letters, one per conversion in order: s a text (char*),
// i a number passed as int or unsigned (d i o u x X c, with h or hh).
// An empty signature means no conversions and no percent sign at all, so
// the text is also safe to print as plain text or through "%s".
#include "config/lang.h"

namespace qb {

const MessageInfo message_info[MSG_COUNT] = {
    // 0: transfer refused: "sendlock" held or box disabled
    {"", "The mailbox is busy or disabled, please try again later.\n"},
    // 1: one-letter board or unknown TRANSFER target: the board (to)
    {"s", "Board %s is not available for you.\n"},
    // 2: SEND: route 2 while @ names another box
    {"", "This box handles that address, the mail stays here.\n"},
    // 3: SEND: route 0
    {"", "No route known, the mail stays in this box.\n"},
    // 4: title prompt; also printed through "%s" before the subject, so no conversions
    {"", "Title: "},
    // 5: SEND: the addressee (to); followed by "@ %s "
    {"s", "Mail to %s "},
    // 6: SEND: "(name) " of the addressee, or an empty text
    {"s", "%s\nEnter the text, end it with Ctrl-Z or /EX on a line of its own:\n"},
    // 7: stored: number of lines, board full name (TELL/PING: 2, target box); followed by " @ %s", " (%i) " and message 8
    {"is", "Message of %d lines for %s"},
    // 8: end of the stored notice
    {"", "saved.\n"},
    // 9: new-mail notice after "*SYSTEM*: ": sender, message number
    {"si", "new mail from %s, number %d."},
    // 10: empty or abandoned message; TELL without a command
    {"", "No text, nothing stored or sent.\n"},
    // 11: not used
    {"", "This message is not used.\n"},
    // 12: routing report: the address
    {"s", "Route to %s"},
    // 13: routing report: no route
    {"", ": no route known.\n"},
    // 14: routing report: a route, followed by ":\n" or the forward list
    {"", ": forward to "},
    // 15: not used
    {"", "This message is not used.\n"},
    // 16: routing report: the address is this box
    {"", ": this box.\n"},
    // 17: PATH/FIND without an address
    {"", "Please give a box callsign or address.\n"},
    // 18: FORWARD, TELL, PING: the address without a route
    {"s", "No route to %s known.\n"},
    // 19: change command without range and no last read message
    {"", "Which message? None given and none read yet.\n"},
    // 20: action word (argument of 29 and 30)
    {"", "erased"},
    // 21: action word
    {"", "unerased"},
    // 22: action word
    {"", "forwarded"},
    // 23: FORWARD without a value
    {"", "Forward to which box? Please give an address.\n"},
    // 24: action word
    {"", "given a new lifetime"},
    // 25: SETLIFETIME without a value
    {"", "Please give the lifetime in days.\n"},
    // 26: action word
    {"", "transferred"},
    // 27: TRANSFER without a value
    {"", "Transfer to where? Please give a board or address.\n"},
    // 28: change command refused
    {"", "You may only change your own messages.\n"},
    // 29: summary for one message: the action word
    {"s", "1 message %s.\n"},
    // 30: summary for more: number, action word
    {"is", "%d messages %s.\n"},
    // 31: nothing listed, read or changed
    {"", "No matching message found.\n"},
    // 32: yes/no question (goes through message 155)
    {"", "Erase this message"},
    // 33: erased after the question
    {"", "Message erased.\n"},
    // 34: READ found only erased messages
    {"", "Only erased messages found.\n"},
    // 35: board not found: the name
    {"s", "Board %s not found.\n"},
    // 36: mail beacon list heading
    {"", "Mail for:\n"},
    // 37: DIR BOARDS heading
    {"", "Boards of this box:\n"},
    // 38: DIR BOARDS heading with a pattern
    {"", "Boards found:\n"},
    // 39: board heading: board full name; followed by ":\n"
    {"s", "Board %s"},
    // 40: column heading: number (after two blanks)
    {"", "Nr "},
    // 41: column heading: sender
    {"", "From   "},
    // 42: column heading: destination
    {"", "To       "},
    // 43: column heading: date
    {"", "Date   "},
    // 44: column heading: time
    {"", "Time  "},
    // 45: column heading: line count
    {"", "Lns  "},
    // 46: column heading: size
    {"", "Bytes "},
    // 47: column heading: BID
    {"", "BID           "},
    // 48: column heading: lifetime (a blank follows)
    {"", "Life"},
    // 49: column heading: via
    {"", "Via    "},
    // 50: column heading: title (the caller ends the line)
    {"", "Title"},
    // 51: not used
    {"", "This message is not used.\n"},
    // 52: listing hid read mails
    {"", "Mails already read are not shown (option G).\n"},
    // 53: listing of an empty board
    {"", "No messages.\n"},
    // 54: DIR USERS heading
    {"", "Mail boards of users:\n"},
    // 55: listing since: the time
    {"s", "Messages since %s:\n"},
    // 56: listing: the pattern
    {"s", "Search pattern: %s\n"},
    // 57: listing since: nothing
    {"", "No new messages.\n"},
    // 58: DIR PATH / DIR DESTINATIONS heading
    {"", "Forward table:\n"},
    // 59: column heading: address (check list)
    {"", "@BBS    "},
    // 60: check list shorter than asked: number of entries
    {"i", "The check list has only %d entries.\n"},
    // 61: check list busy
    {"", "The check list is being rebuilt, please try again later.\n"},
    // 62: logbook heading; "(max %d) " and the days follow
    {"", "Logbook "},
    // 63: logbook, BID search: nothing found
    {"", "Nothing found.\n"},
    // 64: logbook, BID list, CHECKCOUNT: number of entries
    {"i", "%d entries found.\n"},
    // 65: logbook: one line matched
    {"", "1 entry found.\n"},
    // 66: news text: its time
    {"s", "News of %s:\n"},
    // 67: no news text
    {"", "No news.\n"},
    // 68: greeting: the user's name
    {"s", "Hello %s!\n"},
    // 69: greeting: help level, page length
    {"ii", "Help level %d, %d lines per page.\n"},
    // 70: greeting: time of the last login
    {"s", "Your last login: %s\n"},
    // 71: greeting: first login
    {"", "Welcome, this is your first login here.\n"},
    // 72: greeting: no home BBS
    {"", "Please tell us your home BBS with MYBBS <box>.\n"},
    // 73: disabled or forward-only box: the box call
    {"s", "%s is closed for users at the moment.\n"},
    // 74: not used
    {"", "This message is not used.\n"},
    // 75: conversation started or partner shown: command word, partner
    {"ss", "%s with %s, end with /Q, help with /H:\n"},
    // 76: conversation ended: command word
    {"s", "%s ended.\n"},
    // 77: not used
    {"", "This message is not used.\n"},
    // 78: TALK target is no callsign: command word
    {"s", "%s: please give the callsign of a logged-in user.\n"},
    // 79: send quota: userquota
    {"i", "Your daily limit of %d kB is reached.\n"},
    // 80: send quota
    {"", "You may send again tomorrow.\n"},
    // 81: refused command: the input line
    {"s", "Unknown or not allowed command: %s\n"},
    // 82: hint after an unknown command
    {"", "Type H for help.\n"},
    // 83: MYBBS without an argument
    {"", "Syntax: MYBBS <box>\n"},
    // 84: not used
    {"", "This message is not used.\n"},
    // 85: SEND without an argument
    {"", "Syntax: SEND <call or board> [@ <box>] [title]\n"},
    // 86: REPLY/COMMENT without a message
    {"", "No message to answer. Give a board and a number.\n"},
    // 87: CD: the argument
    {"s", "Board %s not found.\n"},
    // 88: not used
    {"", "This message is not used.\n"},
    // 89: a typed date with an impossible day or month
    {"", "Invalid date.\n"},
    // 90: WALL without a text
    {"", "Syntax: WALL <text>\n"},
    // 91: help line before the prompt
    {"", "(H)elp (D)ir (L)ist (R)ead (S)end (Q)uit\n"},
    // 92: home BBS changed: the address
    {"s", "Home BBS set to %s.\n"},
    // 93: home BBS change got a BID
    {"", "The change is announced to the other boxes.\n"},
    // 94: settings: never logged in (instead of 116)
    {"", "Last login....: never"},
    // 95: settings: the call
    {"s", "Settings of %s:\n"},
    // 96: settings: "@" or "?", home BBS
    {"ss", "Home-BBS......(A F).%s %s"},
    // 97: settings: reject list
    {"s", "Reject........(A REJ).%s\n"},
    // 98: settings: prompt template
    {"s", "Prompt........(A PR).%s\n"},
    // 99: settings: login commands
    {"s", "Commands......(A C).%s\n"},
    // 100: settings: name
    {"s", "Name..........(A N).%s\n"},
    // 101: settings: language
    {"s", "Language......(A SP).%s\n"},
    // 102: settings: page length
    {"i", "Lines.........(A LI).%d\n"},
    // 103: settings: help level
    {"i", "Helplevel.....(A H).%d\n"},
    // 104: settings: extra line feeds
    {"i", "Linefeeds..(A LF).%d\n"},
    // 105: settings: letters of IDIR
    {"s", "Idir-Options.(A ID).%s\n"},
    // 106: settings: letters of UDIR
    {"s", "Udir-Options.(A UD).%s\n"},
    // 107: settings: letters of ILIST
    {"s", "Ilist-Options(A IL).%s\n"},
    // 108: settings: letters of ULIST
    {"s", "Ulist-Options(A UL).%s\n"},
    // 109: settings: letters of IREAD
    {"s", "Iread-Options(A IR).%s\n"},
    // 110: settings: letters of UREAD
    {"s", "Uread-Options(A UR).%s\n"},
    // 111: settings: letters of CHECK
    {"s", "Check-Options(A CH).%s\n"},
    // 112: help: no file in any language
    {"", "No help file found.\n"},
    // 113: short settings: the name
    {"s", "Name: %s\n"},
    // 114: settings: check mark time
    {"s", "Check mark....: %s\n"},
    // 115: settings: last quit time
    {"s", "Last logout...: %s\n"},
    // 116: settings: last login time; "  via %s" and a line end follow
    {"s", "Last login....: %s"},
    // 117: settings: logins, reads, sentbytes, mails stored (32-bit unsigned each)
    {"iiii", "Logins: %u, read: %u, sent: %u bytes, mails: %u\n"},
    // 118: settings of an unknown call: the call
    {"s", "%s is not known here.\n"},
    // 119: option letters set: the letters; the kind name and 120 follow
    {"s", "Options %s set for "},
    // 120: end of 119
    {"", ".\n"},
    // 121: ALTER: no keyword matched or not allowed now
    {"", "Unknown ALTER keyword. Type H ALTER for help.\n"},
    // 122: home BBS shown: the address
    {"s", "Your home BBS is %s.\n"},
    // 123: home BBS shown: none
    {"", "No home BBS set.\n"},
    // 124: home BBS check failed
    {"", "Home BBS not changed.\n"},
    // 125: ALTER COMMAND over 20 characters; TELL command too long
    {"", "Text too long.\n"},
    // 126: ALTER COMMAND beginning with Q
    {"", "Login commands must not begin with Q.\n"},
    // 127: ALTER COMMAND stored: the commands
    {"s", "Login commands set to %s.\n"},
    // 128: ALTER PROMPT too long
    {"", "Prompt too long (at most 20 characters).\n"},
    // 129: ALTER PROMPT stored
    {"", "Prompt stored.\n"},
    // 130: ALTER PW too long
    {"", "Password too long (at most 39 characters).\n"},
    // 131: ALTER PW removed
    {"", "Password removed.\n"},
    // 132: ALTER PW appended: the new length
    {"i", "Password length now %d.\n"},
    // 133: ALTER HELPLEVEL invalid
    {"", "The help level must be 0, 1 or 2.\n"},
    // 134: ALTER HELPLEVEL stored
    {"", "Help level stored.\n"},
    // 135: ALTER LF out of range
    {"", "LF must be between -1 and 5.\n"},
    // 136: ALTER LF 0
    {"", "No extra line feeds.\n"},
    // 137: ALTER LF 1
    {"", "One extra line feed.\n"},
    // 138: ALTER LF 2 to 5
    {"", "Extra line feeds stored.\n"},
    // 139: ALTER LINES 0
    {"", "Paging switched off.\n"},
    // 140: ALTER LINES stored
    {"", "Lines per page stored.\n"},
    // 141: ALTER LINES invalid
    {"", "Lines must be 0 (no paging) or at least 4.\n"},
    // 142: ALTER DEFAULT warning
    {"", "DEFAULT sets all your settings back to the defaults of this box.\n"},
    // 143: ALTER DEFAULT yes/no question (through 155)
    {"", "Really reset all your settings"},
    // 144: ALTER DEFAULT done
    {"", "All settings reset.\n"},
    // 145: ALTER NAME too long
    {"", "Name too long (at most 14 characters).\n"},
    // 146: ALTER NAME stored
    {"", "Name stored.\n"},
    // 147: ALTER REJECT too long
    {"", "Reject list too long (at most 76 characters).\n"},
    // 148: ALTER REJECT stored
    {"", "Reject list stored.\n"},
    // 149: ALTER SPEECH: the language
    {"s", "Language set to %s.\n"},
    // 150: ALTER SPEECH: heading of the language list
    {"", "Languages of this box:\n"},
    // 151: ALTER STATUS: call, status
    {"si", "Status of %s: %d\n"},
    // 152: ALTER QUOTA by the sysop: the number
    {"i", "Daily counter set to %d kB.\n"},
    // 153: ALTER QUOTA: kilobytes of today
    {"i", "Sent today: %d kB.\n"},
    // 154: ALTER QUOTA: userquota
    {"i", "Daily limit: %d kB.\n"},
    // 155: yes/no question: the question; the yes letter follows the first "("
    {"s", "%s (Y/N)? "},
    // 156: output aborted by the user
    {"", "\n*** Output aborted.\n"},
    // 157: help index heading
    {"", "Help topics:\n"},
    // 158: help topic not found: word, sub word or "*"
    {"ss", "No help for %s %s.\n"},
    // 159: PURGE of a board: board full name
    {"s", "Purging %s ...\n"},
    // 160: PURGE summary: all, erased, expired
    {"iii", "%d messages, %d erased, %d expired.\n"},
    // 161: TRANSFER failed: the target (to)
    {"s", "Transfer to %s failed.\n"},
    // 162: HOLD summary for one
    {"", "1 message held.\n"},
    // 163: HOLD summary: number
    {"i", "%d messages held.\n"},
    // 164: not used
    {"", "This message is not used.\n"},
    // 165: command switched off: the command word
    {"s", "%s is switched off in this box.\n"},
    // 166: not used
    {"", "This message is not used.\n"},
    // 167: command needs a password login
    {"", "This command needs a password. Set one with ALTER PW and log in with PW.\n"},
    // 168: ALTER keyword needs a password login
    {"", "This setting needs a password. Set one with ALTER PW and log in with PW.\n"},
    // 169: board name completion: more than one board
    {"", "The board name is not unique, please give more letters.\n"},
    // 170: missing file: the name
    {"s", "File %s not found.\n"},
    // 171: file transfer without a name
    {"", "Please give a file name.\n"},
    // 172: file cannot be opened: the name (also traced)
    {"s", "Cannot open %s.\n"},
    // 173: receive: target exists
    {"", "The file exists and will be replaced.\n"},
    // 174: not used
    {"", "This message is not used.\n"},
    // 175: receive starts: "TEXT" or "AutoBIN", the path
    {"ss", "Receiving %s file %s ...\n"},
    // 176: receive: empty result
    {"", "Nothing received, no file written.\n"},
    // 177: receive: target not deleted
    {"", "Cannot delete the old file.\n"},
    // 178: receive: move failed
    {"", "Cannot move the received file into place.\n"},
    // 179: receive done: the path
    {"s", "File %s stored.\n"},
    // 180: send: empty or missing file: the path
    {"s", "File %s is empty or missing.\n"},
    // 181: AutoBIN receive: CRC mismatch
    {"", "CRC error, file discarded.\n"},
    // 182: not used
    {"", "This message is not used.\n"},
    // 183: not used
    {"", "This message is not used.\n"},
    // 184: not used
    {"", "This message is not used.\n"},
    // 185: not used
    {"", "This message is not used.\n"},
    // 186: forward file: destination table full: the destination (also traced)
    {"s", "Too many destinations, %s not taken.\n"},
    // 187: forward file: partner table full (also traced)
    {"", "Too many forward partners, the rest of fwd.qxf is not read.\n"},
    // 188: not used
    {"", "This message is not used.\n"},
    // 189: not used
    {"", "This message is not used.\n"},
};

}  // namespace qb
