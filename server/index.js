'use strict';
// dfe-locate/server: the location server and its parts.
//
//   const { LocationServer, loadSite } = require('dfe-locate/server');
//   const server = new LocationServer(loadSite('site.json'));
//   await server.start();          // { http: { address, port }, udp?, mqtt? }
//   server.on('position', (p) => ...);
//   await server.stop();

const { LocationServer } = require('./server');
const { checkSite, loadSite, readSiteRaw, SiteError, SCHEMA_FILE } = require('./site');
const { Pipeline } = require('./pipeline');
const { replay } = require('./replay');
const frame = require('./frame');
const stream = require('./stream');
const { tokenEntry } = require('./access');

module.exports = {
  LocationServer, Pipeline, replay, checkSite, loadSite, readSiteRaw, SiteError, SCHEMA_FILE, frame, stream, tokenEntry,
};
