"""Secret redaction: a table of secrets that must go and of look-alikes that must stay."""

import pytest

from tarnwick.redact import marker, redact

# Built from pieces so that no whole key sits in the source.
STRIPE = "sk_" + "live_" + "4eC39HqLyjWDarjtT1zdp7dc"
AWS_ID = "AKIA" + "IOSFODNN7EXAMPLQ"
GITHUB = "ghp_" + "aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5"
RANDOM_40 = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzQ8q2L4v9T"

SECRETS = [
    # (text, the secret in it, its kind)
    (f'API_KEY = "{STRIPE}"', STRIPE, "stripe-key"),
    (f"charge(key='{STRIPE}', amount=3)", STRIPE, "stripe-key"),
    (f"aws_access_key_id={AWS_ID}", AWS_ID, "aws-access-key"),
    (f"    const t = `{GITHUB}`;", GITHUB, "github-token"),
    ("glpat-" + "x7Yz9AbCdEfGhIjKlMnO", "glpat-" + "x7Yz9AbCdEfGhIjKlMnO", "gitlab-token"),
    ("url = 'https://hooks.slack.com/services/T0123ABCD/B0456EFGH/aBcDeFgHiJkLmNoPqRsTuVwX'",
     "https://hooks.slack.com/services/T0123ABCD/B0456EFGH/aBcDeFgHiJkLmNoPqRsTuVwX", "slack-webhook"),
    ("key: AIza" + "SyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW", "AIza" + "SyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW",
     "google-api-key"),
    ("NPM=npm_" + "a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8", "npm_" + "a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8",
     "npm-token"),
    (f'aws_secret_access_key = "{RANDOM_40}"', RANDOM_40, "secret"),
    ('"password": "Tr0ub4dor&3xQ9zLm2"'.replace("&", "Z"), "Tr0ub4dorZ3xQ9zLm2", "secret"),
    ('db_password := "q8Hf2LmZ0pRt5WvX"', "q8Hf2LmZ0pRt5WvX", "secret"),
    ("client_secret: 'f3a9c1d7e5b2a8c4f6e0d9b1a7c3e5f2'", "f3a9c1d7e5b2a8c4f6e0d9b1a7c3e5f2", "secret"),
    ("export GITHUB_TOKEN=Zx81kLm0QpR7sTuV3wXy", "Zx81kLm0QpR7sTuV3wXy", "secret"),
]


@pytest.mark.parametrize("text, secret, kind", SECRETS)
def test_a_secret_becomes_a_marker_naming_its_kind(text, secret, kind):
    result = redact(text)
    assert secret not in result.text
    assert result.text == text.replace(secret, marker(kind))
    assert result.kinds == (kind,)


LOOK_ALIKES = [
    'password = "correct horse battery staple"',  # words
    'token_type = "bearer"',  # short
    'SECRET_ENV = "DATABASE_PASSWORD_V2"',  # a variable's name
    'api_key = "<your-api-key-here-1234>"',  # a placeholder
    'api_key = "xxxxxxxxxxxxxxxxxxxx1"',
    'token = os.environ["GITHUB_TOKEN"]',  # read at run time
    'password = get_password(user, "service-name-2")',
    'token_url = "https://example.com/oauth/token?v=2"',  # a URL
    'secret_path = "config/secrets/v1/prod/app.yaml"',  # a path
    'tokens_file = "tokens_backup_2023.json"',  # a file name, low entropy in one case
    'password_hash = "pbkdf2_sha256"',
    'checksum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"',  # no secret name
    "sk_live = stripe.api_key  # a name, not a key",
    "def rotate_token(self, token: str) -> str:",
    "AKIA is the prefix of an access key id",
    'secret_path = "Config/Secrets/V1/prod_app.yaml"',
]


def test_an_armour_line_alone_changes_nothing_after_it():
    text = "# -----BEGIN PRIVATE KEY----- is where a key file starts; see the docs\nload_key(path)\n"
    assert redact(text).text.endswith(" is where a key file starts; see the docs\nload_key(path)\n")


@pytest.mark.parametrize("text", LOOK_ALIKES)
def test_code_that_only_looks_secret_is_unchanged(text):
    result = redact(text)
    assert result.text == text and result.kinds == ()


def test_a_private_key_block_goes_whole_and_the_code_around_it_stays():
    body = "\n".join(["MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj"] * 5)
    text = f'KEY = """-----BEGIN RSA PRIVATE KEY-----\n{body}\n-----END RSA PRIVATE KEY-----"""\nprint(KEY)\n'
    result = redact(text)
    assert result.text == f'KEY = """{marker("private-key")}"""\nprint(KEY)\n'


def test_a_key_block_cut_short_by_an_excerpt_is_redacted_to_its_last_key_line():
    text = "PEM = (\n    '-----BEGIN PRIVATE KEY-----\\n'\n    'MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcw\\n'\n# ... truncated\n```"
    result = redact(text)
    assert "MIIEvQ" not in result.text
    assert result.text.endswith("\n# ... truncated\n```")


def test_several_secrets_and_the_text_between_them():
    text = f"a = '{STRIPE}'\nb = 1\nc = '{GITHUB}'\n"
    result = redact(text)
    assert result.text == f"a = '{marker('stripe-key')}'\nb = 1\nc = '{marker('github-token')}'\n"
    assert result.kinds == ("stripe-key", "github-token")
