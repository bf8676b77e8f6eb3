// SPDX-License-Identifier: LGPL-2.1-or-later
// The report: one JSON object a line for every input.
#include <cstdio>

#include "convert.h"

namespace
{

// File names are bytes; JSON is Unicode. A byte that is not part of valid
// UTF-8 is written as the lone surrogate U+DC00 + byte, the convention that
// Python's "surrogateescape" reads back into the same bytes.
void put_string(std::string &out, const std::string &text)
{
    out += '"';
    const char *p = text.data(), *end = p + text.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == gunichar(-1) || c == gunichar(-2)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\udc%02x", guint8(*p));
            out += escape;
            p++;
            continue;
        }
        const char *next = g_utf8_next_char(p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", guint(c));
            out += escape;
        } else {
            out.append(p, next);
        }
        p = next;
    }
    out += '"';
}

void put_field(std::string &out, const char *key, const std::string &value)
{
    out += out.size() > 1 ? ", \"" : "\"";
    out += key;
    out += "\": ";
    if (value.empty())
        out += "null";
    else
        put_string(out, value);
}

void put_number(std::string &out, const char *key, gint value)
{
    out += ", \"";
    out += key;
    out += "\": ";
    out += value > 0 ? std::to_string(value) : "null";
}

} // namespace

std::string json_line(const Task &task, const Result &result)
{
    std::string out = "{";
    put_field(out, "input", task.input);
    put_field(out, "outcome", outcome_name(result.outcome));
    put_field(out, "output", result.output);
    put_field(out, "format", result.format);
    put_field(out, "picture", result.picture);
    put_field(out, "codec", result.codec);
    put_number(out, "width", result.width);
    put_number(out, "height", result.height);
    put_field(out, "message", result.message);
    out += "}\n";
    return out;
}
