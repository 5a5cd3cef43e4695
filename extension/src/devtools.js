// Registers the request-list panel in the browser's developer tools.
chrome.devtools.panels.create('tidewell', 'icons/icon32.png', 'networkPanel.html')
