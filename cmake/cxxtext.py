"""C++ source text with its comments and the contents of its string and
character literals taken out, so that a pattern looking for names, calls
or directives finds only code. Line breaks are kept, so line-based
patterns still see the file's lines."""
import re


def strip_code(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', '""', text)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])'", "' '", text)
    return "\n".join(line.split("//")[0] for line in text.splitlines())
