#!/usr/bin/env python3
"""Fails when a function handed to a C library as a callback is not noexcept.

An exception that leaves such a function unwinds through the library's C frames: undefined
behaviour, and the library's own state (a parser half-way through a buffer, a TLS handshake, a
JavaScript VM) is left inconsistent. So every callback is declared noexcept; one that can fail
inside catches what it needs to and reports it the library's way (an error code, a JavaScript
exception).

The check is textual and deliberately simple. It finds the places where a callback is handed over:
  - a call to a registration function of the C libraries we use (the table below), at the
    argument that takes the callback;
  - an assignment to a callback member of a C struct (llhttp's on_*, JavaScriptCore's class
    definition, zlib's allocator, nghttp2's data source);
  - a brace initializer of a C table of functions (ICU's UTextFuncs, JavaScriptCore's static
    functions and values).
The callback is then a lambda, which must say noexcept, or a function named there (`fn`, `&fn`,
`&Type::fn`, `+fn`), one of whose declarations in the sources must say noexcept. Names that are
not declared in the sources are the libraries' own functions (utext_close, free) and constants
(SQLITE_TRANSIENT, SIG_IGN, nullptr): they are left alone. A callback kept in a variable first is
not followed.
"""
import argparse
import pathlib
import re
import sys

# Registration functions: name (a regular expression, matched whole) -> indexes of the arguments
# that take a callback.
CALLS = {
    # JavaScriptCore
    r"JSContextGroupSetExecutionTimeLimit": [2],
    r"JSObjectMakeFunctionWithCallback": [2],
    r"JSObjectMakeConstructor": [2],
    r"JSObjectMakeArrayBufferWithBytesNoCopy": [3],
    r"JSObjectMakeTypedArrayWithBytesNoCopy": [4],
    # nghttp2
    r"nghttp2_session_callbacks_set_\w+": [1],
    # OpenSSL
    r"SSL_(CTX_)?set_verify": [2],
    r"SSL_CTX_set_cert_verify_callback": [1],
    r"SSL_CTX_set_(alpn_select_cb|next_proto_select_cb|next_protos_advertised_cb)": [1],
    r"SSL_CTX_set_tlsext_servername_callback": [1],
    r"SSL_CTX_set_tlsext_ticket_key_evp_cb": [1],
    r"SSL_CTX_set_client_hello_cb": [1],
    r"SSL_(CTX_)?set_(info_callback|msg_callback|psk_\w+_callback|cert_cb)": [1],
    r"SSL_CTX_set_keylog_callback": [1],
    r"SSL_CTX_sess_set_(new|remove|get)_cb": [1],
    r"SSL_CTX_set_default_passwd_cb": [1],
    r"X509_STORE(_CTX)?_set_verify_cb": [1],
    r"X509_STORE_set_(lookup_\w+|check_\w+|get_issuer|cleanup)": [1],
    r"BIO_meth_set_\w+": [1],
    r"BIO_set_callback(_ex)?": [1],
    r"PEM_read_(bio_)?\w+": [2],
    r"PEM_write_(bio_)?(PrivateKey|PKCS8PrivateKey|RSAPrivateKey|ECPrivateKey)": [5],
    r"EVP_PKEY_CTX_set_cb": [1],
    r"ERR_print_errors_cb": [0],
    r"CRYPTO_set_mem_functions": [0, 1, 2],
    # SQLite
    r"sqlite3_(busy_handler|commit_hook|rollback_hook|update_hook|wal_hook|set_authorizer)": [1],
    r"sqlite3_(progress_handler|trace_v2|exec|collation_needed)": [2],
    r"sqlite3_create_function(16)?": [5, 6, 7],
    r"sqlite3_create_function_v2": [5, 6, 7, 8],
    r"sqlite3_create_window_function": [5, 6, 7, 8, 9],
    r"sqlite3_create_collation(_v2)?": [4, 5],
    r"sqlite3_bind_(text|text16|text64|blob|blob64|pointer)": [4],
    r"sqlite3_result_(text|text16|text64|blob|blob64|pointer)": [3],
    r"sqlite3_set_auxdata": [3],
    r"sqlite3_auto_extension": [0],
    # libcurl: curl_easy_setopt(handle, CURLOPT_*FUNCTION, fn) is handled below.
    # zlib
    r"inflateBack": [1, 3],
    # Brotli
    r"Brotli(De|En)coderCreateInstance": [0, 1],
    # ICU
    r"ucnv_set(To|From)UCallBack": [1],
    r"u_setMemoryFunctions": [1, 2, 3],
    r"utrace_setFunctions": [1, 2, 3],
    r"uregex_set(Match|FindProgress)Callback": [1],
    # PCRE2
    r"pcre2_set_(callout|compile_recursion_guard)": [1],
    r"pcre2_callout_enumerate": [1],
    r"pcre2_general_context_create": [0, 1],
    # the C library
    r"pthread_create": [2],
    r"pthread_atfork": [0, 1, 2],
    r"(at_quick_)?atexit": [0],
    r"signal": [1],
    r"qsort": [3],
    r"bsearch": [4],
    r"n?ftw": [1],
}
CALL_PATTERN = re.compile(r"(?<![\w.>:])(" + "|".join(f"(?:{name})" for name in CALLS) + r")\s*\(")
COMPILED_CALLS = [(re.compile(name + r"$"), indexes) for name, indexes in CALLS.items()]

CURL_SETOPT = re.compile(r"\bcurl_easy_setopt\s*\(")

# Callback members of C structs assigned one by one.
FIELDS = re.compile(
    r"[.>]\s*(on_\w+|callAsFunction|callAsConstructor|finalize|initialize|hasProperty|getProperty"
    r"|setProperty|deleteProperty|getPropertyNames|hasInstance|convertToType|zalloc|zfree"
    r"|read_callback|sa_handler|sa_sigaction)\s*=(?!=)")

# C tables of functions filled by a brace initializer.
TABLES = re.compile(
    r"\b(UTextFuncs|JSClassDefinition|JSStaticFunction|JSStaticValue|llhttp_settings_t"
    r"|nghttp2_data_provider)\s+\w+\s*(\[[^\]]*\])?\s*=\s*\{")

LITERAL = re.compile(r"^(nullptr|NULL|0|[A-Z][A-Z0-9_]*|true|false|-?\d+[uUlL]*)$")
NAME = re.compile(r"^[&+]?\s*(?:::)?((?:\w+\s*::\s*)*)(\w+)(\s*<[^()]*>)?$")
CAST = re.compile(r"^(?:reinterpret_cast|static_cast|const_cast)\s*<.*?>\s*\((.*)\)$", re.S)
CSTYLE_CAST = re.compile(r"^\(\s*[\w:\s*]+\*?\s*\)\s*(.+)$", re.S)


# Where a comment, a raw string or a literal may begin: everything between is copied in one piece.
SPECIAL = re.compile(r"[/R\"']")


def strip_comments_and_strings(text):
    """Blanks comments and the contents of string and character literals, keeping offsets."""
    out = []
    i, n = 0, len(text)
    while i < n:
        special = SPECIAL.search(text, i)
        j = n if special is None else special.start()
        if j > i:
            out.append(text[i:j])
            i = j
            continue
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
        elif c in "\"'":
            if c == "'" and i and text[i - 1].isalnum():  # digit separator 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


CLOSING = {"(": ")", "[": "]", "{": "}"}


def balanced(text, start):
    """Given text[start] is an opening bracket, returns the index just past its match."""
    stack = []
    i = start
    while i < len(text):
        c = text[i]
        if c in CLOSING:
            stack.append(CLOSING[c])
        elif c in ")]}":
            if not stack or stack.pop() != c:
                return None
            if not stack:
                return i + 1
        i += 1
    return None


def split_arguments(inside):
    """Splits the text between a call's parentheses at its top-level commas."""
    parts, depth, current = [], 0, []
    for c in inside:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(current))
            current = []
        else:
            current.append(c)
    parts.append("".join(current))
    return [p.strip() for p in parts]


def lambda_is_noexcept(expression):
    """For a lambda expression: True/False for whether it says noexcept; None if not a lambda."""
    text = expression.lstrip("+ \t\n")
    if not text.startswith("["):
        return None
    end = balanced(text, 0)
    if end is None:
        return None
    rest = text[end:].lstrip()
    if rest.startswith("<"):  # template parameter list
        close = rest.find(">")
        rest = rest[close + 1:].lstrip()
    if rest.startswith("("):
        close = balanced(rest, 0)
        if close is None:
            return None
        rest = rest[close:]
    body = rest.find("{")
    specifiers = rest if body < 0 else rest[:body]
    return re.search(r"\bnoexcept\b(?!\s*\(\s*false\s*\))", specifiers) is not None


class Sources:
    def __init__(self, root, folders):
        self.files = {}
        for folder in folders:
            base = root / folder
            if not base.is_dir():
                continue
            for path in sorted(base.rglob("*")):
                if path.suffix in (".h", ".hpp", ".cpp", ".cc") and path.is_file():
                    text = path.read_text(encoding="utf-8", errors="replace")
                    self.files[path.relative_to(root).as_posix()] = strip_comments_and_strings(text)
        self._declarations = {}

    def declarations(self, name):
        """(file, line, noexcept) for every place `name(...)` is followed by what only a
        declaration or definition has after its parameters."""
        if name in self._declarations:
            return self._declarations[name]
        found = []
        pattern = re.compile(r"(?<![\w.])" + re.escape(name) + r"\s*\(")
        for file, text in self.files.items():
            if name not in text:  # far cheaper than the pattern, which has no literal start
                continue
            for m in pattern.finditer(text):
                before = text[max(0, m.start() - 2):m.start()]
                if before.endswith("->") or before.endswith("."):
                    continue
                close = balanced(text, m.end() - 1)
                if close is None:
                    continue
                after = re.match(r"\s*((?:const|volatile|override|final|&&?|\s)*)"
                                 r"(noexcept\b(\s*\(\s*true\s*\))?)?\s*"
                                 r"((?:override|final|\s)*)"
                                 r"(->\s*[\w:<>*&\s]+?)?\s*([{;]|=\s*(0|default|delete)\b|:(?!:))",
                                 text[close:])
                if not after:
                    continue
                # A call statement `name(x);` looks like a declaration without noexcept; it only
                # counts as one when something that is not an expression stands before the name.
                line_start = text.rfind("\n", 0, m.start()) + 1
                prefix = text[line_start:m.start()]
                qualified = re.search(r"(\w+\s*::\s*)+$", prefix)
                head = prefix[:qualified.start()] if qualified else prefix
                is_declaration = after.group(2) is not None or after.group(6) == "{" or re.search(
                    r"(\b(static|inline|constexpr|extern|void|int|bool|auto|char|size_t|long"
                    r"|unsigned|double|UBool|int32_t|int64_t|UText|JSValueRef|JSObjectRef)\b"
                    r"|[\w>*&]\s+[*&]*)$", head.rstrip() + " ") is not None
                if not is_declaration:
                    continue
                owner = re.sub(r"\s", "", qualified.group(0)).split("::")[-2] if qualified else None
                found.append((file, text.count("\n", 0, m.start()) + 1, after.group(2) is not None,
                              owner))
        self._declarations[name] = found
        return found


def owned_by(sources, declarations, owner):
    """The declarations that belong to class `owner`: qualified with it, or in a file that
    declares the class."""
    if not owner:
        return declarations
    declares = re.compile(r"\b(class|struct)\s+" + re.escape(owner) + r"\b")
    return [d for d in declarations
            if d[3] == owner or (d[3] is None and declares.search(sources.files[d[0]]))]


def callback_name(expression):
    expression = expression.strip()
    while True:
        m = CAST.match(expression)
        if m:
            expression = m.group(1).strip()
            continue
        m = CSTYLE_CAST.match(expression)
        if m and not expression.startswith("(&") and "(" not in m.group(1):
            expression = m.group(1).strip()
            continue
        break
    while expression.startswith("(") and expression.endswith(")") and \
            balanced(expression, 0) == len(expression):
        expression = expression[1:-1].strip()
    if LITERAL.match(expression):
        return None
    m = NAME.match(expression)
    if not m:
        return None
    scope = re.sub(r"\s", "", m.group(1)).split("::")
    return m.group(2), (scope[-2] if len(scope) >= 2 else None)


def check(sources, seen=None):
    """Problems found; with `seen` (a list), also notes every callback judged."""
    problems = []

    def judge(file, text, offset, expression, what):
        line = text.count("\n", 0, offset) + 1
        verdict = lambda_is_noexcept(expression)
        if verdict is not None:
            if seen is not None:
                seen.append(f"{file}:{line}: a lambda -> {what}: "
                            f"{'noexcept' if verdict else 'NOT noexcept'}")
            if not verdict:
                problems.append(f"{file}:{line}: a lambda handed to {what} is not noexcept")
            return
        named = callback_name(expression)
        if not named:
            return
        name, owner = named
        declared = owned_by(sources, sources.declarations(name), owner)
        if not declared:
            return  # a library function or a variable: not ours to judge
        ok = any(noexcept for _, _, noexcept, _ in declared)
        if seen is not None:
            seen.append(f"{file}:{line}: {expression.strip()} -> {what}: "
                        f"{'noexcept' if ok else 'NOT noexcept'}")
        if not ok:
            where = ", ".join(f"{f}:{n}" for f, n, _, _ in declared[:3])
            problems.append(f"{file}:{line}: `{name}` is handed to {what} but is not noexcept "
                            f"(declared at {where})")

    for file, text in sources.files.items():
        for m in CALL_PATTERN.finditer(text):
            function = m.group(1)
            close = balanced(text, m.end() - 1)
            if close is None:
                continue
            arguments = split_arguments(text[m.end():close - 1])
            for pattern, indexes in COMPILED_CALLS:
                if pattern.match(function):
                    for index in indexes:
                        if index < len(arguments):
                            judge(file, text, m.start(), arguments[index], function)
                    break
        for m in CURL_SETOPT.finditer(text):
            close = balanced(text, m.end() - 1)
            if close is None:
                continue
            arguments = split_arguments(text[m.end():close - 1])
            if len(arguments) >= 3 and re.fullmatch(r"CURLOPT_\w*FUNCTION", arguments[1]):
                judge(file, text, m.start(), arguments[2], f"curl_easy_setopt({arguments[1]})")
        for m in FIELDS.finditer(text):
            end = m.end()
            depth, i = 0, end
            while i < len(text):
                c = text[i]
                if c in "([{":
                    depth += 1
                elif c in ")]}":
                    if depth == 0:
                        break
                    depth -= 1
                elif c in ";," and depth == 0:
                    break
                i += 1
            judge(file, text, m.start(), text[end:i], f"the C callback member `{m.group(1)}`")
        for m in TABLES.finditer(text):
            close = balanced(text, m.end() - 1)
            if close is None:
                continue
            for element in re.split(r"[,{}]", text[m.end():close - 1]):
                element = element.strip()
                if element and (element.startswith("[") or NAME.match(element)):
                    judge(file, text, m.start() + text[m.start():close].find(element), element,
                          f"the C table `{m.group(1)}`")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, type=pathlib.Path)
    parser.add_argument("--list", action="store_true", help="print every callback judged")
    parser.add_argument("folders", nargs="*", default=["src", "tools", "app", "bench", "tests"])
    args = parser.parse_args()
    sources = Sources(args.root, args.folders)
    seen = [] if args.list else None
    problems = check(sources, seen)
    for line in seen or []:
        print(line)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} callback(s) handed to C code can let an exception unwind through "
              "it: declare them noexcept (and catch inside where they can fail).")
        return 1
    print(f"every callback handed to C code in {len(sources.files)} files is noexcept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
