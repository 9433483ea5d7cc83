#!/usr/bin/env python3
"""Writes the seed corpora of the web server's text, form and multipart targets from the cases of
the web tests (tests/web/httputil_test.cpp, http_connection_test.cpp):

    tests/fuzz/web_seeds.py    (from anywhere; rewrites these seeds, keeps the other files:
                                inputs of findings added to the folders by hand)

http_text: a request target, a line feed, a header line. form_fields: a form body.
multipart: a Content-Type line, then the body; a form feed splits the body into reads.
"""
from seedfiles import write_corpora

BOUNDARY = b"----pmxUpload7f3a"

HTTP_TEXT = {
    "plain": b"/index.html\nHost: pmx",
    "escaped_query": b"/x%2fy?a=1+2&b=%41&c=%zz\nContent-Type: text/plain",
    "fragment_query": b"/p#f?x?y\nIf-Modified-Since: Tue, 29 Feb 2000 12:34:56 GMT",
    "bad_escape": b"/t/a%zz.css\nconnection: keep-alive",
    "decoded_nul": b"/a%00b?q=1\nCookie: id=%00abc",
    "climb": b"/t/../../etc/passwd\nuser-agent: x",
    "climb_encoded": b"/%2e%2e/%2E%2E/etc/passwd?%%41\nReferer: http://h/?a=%C3%A4",
    "dots": b"/.hidden/..x/a..b/.../c./d..\nHOST: [2001:db8::1]:8080",
    "language": b"/x/../page_it.html?lang=de\nAccept-Language: de",
    "help": b"//help/./helpes.html\nAuthorization: Basic YWRtaW46",
    "help_suffix": b"/help/help_fr.html\nX-A-B-c: 100%25",
    "no_slash": b"index_de.html\nNoColon",
    "style_nul_html": b"/style/pmx.css%00.html\nHost:box.example:8080",
    "origin_same": b"/network/snmp.html?action=set\nOrigin:HTTP://Box.Example:8080",
    "origin_null": b"/device/description.html?sys_name=x\nOrigin: null",
    "referer_user": b"/exit.html\nReferer:https://admin@[2001:db8::10]:443/p?q#f",
    "origin_bad_port": b"/\nOrigin:http://box.example:080800",
}

FORM_FIELDS = {
    "tail_name": b"zip=1&ip=2",
    "empty_value": b"ip=&k=3",
    "escaped": b"a=x%2Fy&sys_name=n",
    "underscores": b"__sys_name=m&b&sys_name=z",
    "port_mask": b"Port_3=on&Port_31=1&Port_32=1&Port_=1&port_5=1&Pout_6=1&sys_name=q",
    "hashed": b"sys_contact=****&sys_name=n",
    "high_bytes": b"sys_contact=%C3%A9&language=de",
    "trailing_blanks": b"sys_name=desk7+%0D%0A \t\r\n&action=set",
    "short_escape": b"a=%4&sys_location=%",
}


def part_header(name=b"file", filename=b"\"a b.bin\""):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"" + name + b"\"; filename="
            + filename + b"\r\nContent-Type: application/octet-stream\r\n\r\n")


CLOSING = b"\r\n--" + BOUNDARY + b"--\r\n"
QUOTED = b"multipart/form-data; boundary=\"" + BOUNDARY + b"\""
BARE = b"multipart/form-data; boundary=" + BOUNDARY
UPLOAD = bytes((i * 7) & 0xFF for i in range(300)).replace(b"\f", b"F")

MULTIPART = {
    "empty": QUOTED + b"\n" + part_header() + CLOSING,
    "one_upload": QUOTED + b"\n" + part_header() + UPLOAD + CLOSING,
    "closing_without_crlf": BARE + b"\n" + part_header() + UPLOAD + CLOSING[:-2],
    "no_closing": QUOTED + b"\n" + part_header() + UPLOAD,
    "three_parts": QUOTED + b"\n" + part_header() + UPLOAD + b"\r\n--" + BOUNDARY
    + b"\r\nContent-Disposition: form-data; name=\"pass\"\r\n\r\nsecret\r\n--" + BOUNDARY
    + b"\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nlast line" + CLOSING,
    "pass_phrase_line": QUOTED + b"\n" + part_header(filename=b"\"cert.p12\"") + b"p12 bytes\nsecret"
    + CLOSING,
    "split_reads": QUOTED + b"\n" + part_header()[:20] + b"\f" + part_header()[20:] + UPLOAD[:100]
    + b"\f" + UPLOAD[100:] + b"\f" + CLOSING,
    "preamble": BARE + b"\nignored preamble\r\n\r\n" + part_header(filename=b"plain.pem") + UPLOAD
    + CLOSING,
    "no_boundary": b"multipart/form-data\n" + part_header() + UPLOAD + CLOSING,
    "header_past_body": QUOTED + b"\n--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=",
}


def main():
    write_corpora((("http_text", HTTP_TEXT), ("form_fields", FORM_FIELDS),
                   ("multipart", MULTIPART)))


if __name__ == "__main__":
    main()
