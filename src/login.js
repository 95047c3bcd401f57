// The login page: signs in through the bridge, then opens the first-run setup
// (no agent profile yet) or the dashboard.
(function () {
  'use strict';

  var LOGIN_TEXTS = {
    emptyFields: 'Por favor, preencha todos os campos.',
    refused: 'Erro ao fazer login. Tente novamente.',
    connection: 'Erro de conexão. Verifique sua internet e tente novamente.'
  };

  // Build settings the host hands to the pages (absent when the host offers none).
  function loginHostConfig() {
    var host = window.__HOST__;
    return (host && host.config) || {};
  }

  // The sign-in result as the console may show it: everything but the token.
  function loginResultForLog(result) {
    if (!result || typeof result !== 'object' || !result.data || typeof result.data !== 'object' ||
        Array.isArray(result.data) || !('token' in result.data)) {
      return result;
    }
    var data = {};
    Object.keys(result.data).forEach(function (key) {
      if (key !== 'token') data[key] = result.data[key];
    });
    var copy = {};
    Object.keys(result).forEach(function (key) {
      copy[key] = key === 'data' ? data : result[key];
    });
    return copy;
  }

  function initLogin() {
    console.log('[Login] Initializing...');
    console.log('[Login] morlaneAI available:', !!window.morlaneAI);

    var form = document.getElementById('loginForm');
    var emailInput = document.getElementById('email');
    var passwordInput = document.getElementById('password');
    var loginBtn = document.getElementById('loginBtn');
    var btnText = loginBtn.querySelector('.btn-text');
    var btnLoading = loginBtn.querySelector('.btn-loading');
    var errorBox = document.getElementById('errorMessage');
    var errorText = document.getElementById('errorText');
    var registerBtn = document.getElementById('registerBtn');

    function showError(text) {
      errorText.textContent = text;
      errorBox.style.display = 'flex';
    }

    function hideError() {
      errorBox.style.display = 'none';
    }

    function setBusy(busy) {
      btnText.style.display = busy ? 'none' : 'inline';
      btnLoading.style.display = busy ? 'flex' : 'none';
      loginBtn.disabled = busy;
      emailInput.disabled = busy;
      passwordInput.disabled = busy;
    }

    // A sign-in under way owns the form: a submit that reaches it anyway (Enter in a
    // field, a script) starts no second one.
    var signingIn = false;

    async function handleSubmit(event) {
      event.preventDefault();
      if (signingIn) return;
      var email = emailInput.value.trim();
      var password = passwordInput.value;
      if (!email || !password) {
        showError(LOGIN_TEXTS.emptyFields);
        return;
      }
      signingIn = true;
      setBusy(true);
      hideError();
      try {
        console.log('[Login] Calling login...');
        var result = await window.morlaneAI.login(email, password);
        console.log('[Login] Login result:', JSON.stringify(loginResultForLog(result)));
        if (result && result.success === true) {
          console.log('[Login] Checking agent profile...');
          var profile = await window.morlaneAI.getAgentProfile();
          console.log('[Login] Profile exists:', !!profile);
          if (!profile) {
            console.log('[Login] Navigating to setup...');
            window.morlaneAI.navigate('setup');
          } else {
            console.log('[Login] Navigating to dashboard...');
            window.morlaneAI.navigate('dashboard');
          }
        } else {
          showError((result && result.message) || LOGIN_TEXTS.refused);
        }
      } catch (error) {
        console.error('[Login] Error:', error);
        showError(LOGIN_TEXTS.connection);
      } finally {
        signingIn = false;
        setBusy(false);
      }
    }

    form.addEventListener('submit', handleSubmit);

    // Enter in the password field signs in at once; the web view's own submission of
    // the same key press then finds the button disabled.
    passwordInput.addEventListener('keypress', function (event) {
      if (event.key === 'Enter') {
        form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
      }
    });

    var config = loginHostConfig();
    registerBtn.addEventListener('click', function () {
      if (!config.erpWebUrl) {
        console.error('[Login] ERP web address unknown: the host did not provide it');
        return;
      }
      var opened = window.morlaneAI.openExternal(String(config.erpWebUrl).replace(/\/+$/, '') + '/cadastro');
      if (opened && typeof opened.catch === 'function') {
        opened.catch(function (error) { console.error('[Login] Could not open the sign-up page:', error); });
      }
    });

    var makerLink = document.getElementById('makerLink');
    if (makerLink && config.makerSiteUrl) makerLink.href = config.makerSiteUrl;

    emailInput.focus();
  }

  window.initLogin = initLogin;

  document.addEventListener('DOMContentLoaded', function () {
    if (window.morlaneAI) {
      initLogin();
      return;
    }
    console.log('[Login] Waiting for morlaneAI:ready event...');
    window.addEventListener('morlaneAI:ready', function () {
      console.log('[Login] morlaneAI:ready received');
      initLogin();
    }, { once: true });
  });
})();
