// The sign-in tests' authorization server: oauth2-mock-server, made strict where the tests
// need it to be. PKCE (S256) is required, codes are single-use and bound to their client and
// redirect, refresh tokens must be ones it issued and has not revoked, and every token is
// signed with the test's own RSA key.
//   node server.js --key KEY.pem --kid KID --client CLIENT_ID --user NAME [--tls-key K --tls-cert C]
// Prints one line of JSON ({"port":N,"issuer":URL}) once it listens on 127.0.0.1. Then reads
// commands on standard input, one a line, and answers each with one line of JSON:
//   ttl SECONDS   lifetime of the access tokens issued from now on
//   revoke        every refresh token issued so far stops working
//   stats         {"authorize":N,"code":N,"refresh":N,"refused":N}
//   secret VALUE  the client secret the token endpoint wants from now on ("" for none)
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const readline = require('node:readline');
const { OAuth2Server } = require('oauth2-mock-server');

function option(name, fallback) {
    const i = process.argv.indexOf(`--${name}`);
    return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
    const clientId = option('client', 'tallyhawk-test');
    const user = option('user', 'user');
    let ttl = 3600;
    let secret = '';
    const tlsKey = option('tls-key');
    const server = tlsKey ? new OAuth2Server(tlsKey, option('tls-cert')) : new OAuth2Server();

    const jwk = crypto.createPrivateKey(fs.readFileSync(option('key'))).export({ format: 'jwk' });
    await server.issuer.keys.add({ ...jwk, kid: option('kid', 'test'), alg: 'RS256', use: 'sig' });

    const codes = new Map();  // code -> redirect_uri, for codes handed out and not yet redeemed
    const issued = new Set();
    const revoked = new Set();
    const stats = { authorize: 0, code: 0, refresh: 0, refused: 0 };
    const service = server.service;

    service.on('beforeAuthorizeRedirect', (redirect, req) => {
        stats.authorize += 1;
        const q = req.query;
        const code = redirect.url.searchParams.get('code');
        let error = null;
        if (q.client_id !== clientId) {
            error = 'unauthorized_client';
        } else if (!q.code_challenge || q.code_challenge_method !== 'S256') {
            error = 'invalid_request';
        } else if (!/^http:\/\/127\.0\.0\.1:\d+\//.test(q.redirect_uri)) {
            error = 'invalid_request';
        }
        if (error) {
            redirect.url.searchParams.delete('code');
            redirect.url.searchParams.set('error', error);
        } else if (code) {
            codes.set(code, q.redirect_uri);
        }
    });

    service.on('beforeTokenSigning', (token) => {
        const now = Math.floor(Date.now() / 1000);
        Object.assign(token.payload, { sub: user, email: user, exp: now + ttl });
    });

    service.on('beforeResponse', (response, req) => {
        const b = req.body;
        const refuse = (error) => {
            stats.refused += 1;
            response.statusCode = 400;
            response.body = { error, error_description: `refused: ${error}` };
        };
        if (b.client_id !== clientId || (secret && b.client_secret !== secret)) {
            return refuse('invalid_client');
        }
        if (b.grant_type === 'authorization_code') {
            stats.code += 1;
            const redirect = codes.get(b.code);
            codes.delete(b.code);
            // The mock checks the verifier only when one is sent: a missing one is refused here.
            if (!redirect || redirect !== b.redirect_uri || !b.code_verifier) {
                return refuse('invalid_grant');
            }
        } else if (b.grant_type === 'refresh_token') {
            stats.refresh += 1;
            if (!issued.has(b.refresh_token) || revoked.has(b.refresh_token)) {
                return refuse('invalid_grant');
            }
        } else {
            return refuse('unsupported_grant_type');
        }
        if (response.statusCode === 200) {
            response.body.expires_in = ttl;
            delete response.body.id_token;
            issued.add(response.body.refresh_token);
        }
    });

    await server.start(0, '127.0.0.1');
    process.stdout.write(`${JSON.stringify({ port: server.address().port, issuer: server.issuer.url })}\n`);

    const lines = readline.createInterface({ input: process.stdin });
    lines.on('line', (line) => {
        const [command, ...rest] = line.trim().split(' ');
        const argument = rest.join(' ');
        if (command === 'ttl') {
            ttl = Number(argument);
        } else if (command === 'revoke') {
            issued.forEach((t) => revoked.add(t));
        } else if (command === 'secret') {
            secret = argument;
        } else if (command !== 'stats') {
            process.stdout.write(`${JSON.stringify({ error: `unknown command ${command}` })}\n`);
            return;
        }
        process.stdout.write(`${JSON.stringify(stats)}\n`);
    });
    lines.on('close', () => server.stop().then(() => process.exit(0)));
}

main().catch((e) => {
    process.stderr.write(`${e.stack}\n`);
    process.exit(1);
});
