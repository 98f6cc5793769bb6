/**
 * Korvel SPA Plugin: front-end router.
 *
 * Clicks on links of this site fetch the next page and swap its content container into the
 * current page instead of loading the whole document. Pages are prefetched when the pointer moves
 * onto a link. Anything that goes wrong falls back to loading the address as a full page.
 */
( function () {
	'use strict';

	if ( typeof window.wpSpaSettings === 'undefined' || ! window.wpSpaSettings ) {
		return;
	}

	var settings = window.wpSpaSettings;
	var excludedPaths = Array.isArray( settings.excludedPaths ) ? settings.excludedPaths : [];
	var fileExtensions = /\.(pdf|zip|gz|tar|mp3|mp4|wav|ogg|avi|mov|wmv|jpg|jpeg|png|gif|svg|ico|doc|docx|xls|xlsx|ppt|pptx|exe|dmg|iso)$/i;
	var runnableScriptTypes = [ '', 'text/javascript', 'module', 'application/javascript' ];

	// For the life of this page: absolute address -> page HTML.
	var pages = new Map();
	var transitioning = false;
	var progressBar = null;
	// Path and query of the content on show: history steps within it only move between fragments.
	var shownPage = window.location.pathname + window.location.search;

	function selectors() {
		return String( settings.containerSelector || '' )
			.split( ',' )
			.map( function ( s ) {
				return s.trim();
			} )
			.filter( function ( s ) {
				return s !== '';
			} );
	}

	// The first selector that matches an element of the current page, or null.
	function findContainerSelector() {
		var list = selectors();
		for ( var i = 0; i < list.length; i++ ) {
			try {
				if ( document.querySelector( list[ i ] ) ) {
					return list[ i ];
				}
			} catch ( e ) {
				// An invalid selector matches nothing.
			}
		}
		return null;
	}

	function isExcluded( url ) {
		var pathAndQuery = url.pathname + url.search;
		for ( var i = 0; i < excludedPaths.length; i++ ) {
			var part = String( excludedPaths[ i ] );
			if ( part !== '' && ( pathAndQuery.indexOf( part ) !== -1 || url.href.indexOf( part ) !== -1 ) ) {
				return true;
			}
		}
		return false;
	}

	// The absolute URL an address leads to when the router may handle it, else null.
	function eligibleUrl( address ) {
		if ( typeof address !== 'string' || address === '' ) {
			return null;
		}
		var lower = address.trim().toLowerCase();
		if ( lower.charAt( 0 ) === '#' || lower.indexOf( 'javascript:' ) === 0 || lower.indexOf( 'mailto:' ) === 0 || lower.indexOf( 'tel:' ) === 0 ) {
			return null;
		}
		var url;
		try {
			url = new URL( address, window.location.href );
		} catch ( e ) {
			return null;
		}
		if ( url.host !== window.location.host ) {
			return null;
		}
		if ( url.hash && url.pathname + url.search === shownPage ) {
			return null;
		}
		if ( isExcluded( url ) || fileExtensions.test( url.pathname ) ) {
			return null;
		}
		return url;
	}

	// The link element of an event target, when the router may follow it.
	function eligibleLink( target ) {
		var link = target && target.closest ? target.closest( 'a' ) : null;
		if ( ! link ) {
			return null;
		}
		if ( link.getAttribute( 'target' ) === '_blank' || link.classList.contains( 'no-spa' ) || link.hasAttribute( 'data-no-instant' ) ) {
			return null;
		}
		var url = eligibleUrl( link.getAttribute( 'href' ) );
		return url ? { link: link, url: url } : null;
	}

	function fetchPage( url ) {
		return fetch( url, {
			credentials: 'same-origin',
			headers: { 'X-Requested-With': 'XMLHttpRequest' },
		} ).then( function ( response ) {
			var type = response.headers.get( 'content-type' ) || '';
			if ( ! response.ok || type.indexOf( 'text/html' ) === -1 ) {
				throw new Error( 'not an HTML page' );
			}
			return response.text();
		} );
	}

	function prefetch( event ) {
		var found = eligibleLink( event.target );
		if ( ! found || transitioning ) {
			return;
		}
		var key = found.url.href;
		if ( pages.has( key ) ) {
			return;
		}
		// Taken at once, so that a second pass over the link fetches nothing more.
		pages.set( key, null );
		fetchPage( key ).then(
			function ( html ) {
				pages.set( key, html );
			},
			function () {
				pages.delete( key );
			}
		);
	}

	function loadFully( url ) {
		window.location.assign( url );
	}

	function dispatch( name, url ) {
		document.dispatchEvent( new CustomEvent( name, { detail: { url: url } } ) );
	}

	// Scripts inserted by a swap do not run; fresh copies of them do.
	function runScripts( container ) {
		var scripts = container.querySelectorAll( 'script' );
		Array.prototype.forEach.call( scripts, function ( old ) {
			var type = ( old.getAttribute( 'type' ) || '' ).trim().toLowerCase();
			if ( runnableScriptTypes.indexOf( type ) === -1 ) {
				return;
			}
			var fresh = document.createElement( 'script' );
			Array.prototype.forEach.call( old.attributes, function ( attribute ) {
				fresh.setAttribute( attribute.name, attribute.value );
			} );
			if ( ! old.src ) {
				fresh.textContent = old.textContent;
			}
			old.parentNode.replaceChild( fresh, old );
		} );
	}

	function isHidden( element ) {
		var style = window.getComputedStyle( element );
		return style.display === 'none' || style.visibility === 'hidden' || style.opacity === '0';
	}

	function refreshAds( container, url ) {
		try {
			if ( window.googletag && window.googletag.cmd ) {
				window.googletag.cmd.push( function () {
					var pubads = window.googletag.pubads();
					pubads.setTargeting( 'page_path', url.pathname );
					if ( typeof pubads.updateCorrelator === 'function' ) {
						pubads.updateCorrelator();
					}
					var slots = pubads.getSlots ? pubads.getSlots() : [];
					if ( slots && slots.length ) {
						pubads.refresh();
					}
				} );
			}
		} catch ( e ) {
			console.error( 'wp-spa: ad refresh failed', e );
		}
		if ( Array.isArray( window.adsbygoogle ) ) {
			container.querySelectorAll( '.adsbygoogle' ).forEach( function ( slot ) {
				if ( slot.hasAttribute( 'data-adsbygoogle-status' ) || isHidden( slot ) ) {
					return;
				}
				try {
					( window.adsbygoogle = window.adsbygoogle || [] ).push( {} );
				} catch ( e ) {
					console.error( 'wp-spa: AdSense slot failed', e );
				}
			} );
		}
	}

	function scrollAfterSwap( url ) {
		if ( url.hash ) {
			var id = url.hash.slice( 1 );
			try {
				id = decodeURIComponent( id );
			} catch ( e ) {
				// Not percent-encoded text: the fragment as written.
			}
			var target = document.getElementById( id );
			if ( target ) {
				target.scrollIntoView( { behavior: 'smooth' } );
				return;
			}
		}
		window.scrollTo( { top: 0, behavior: 'smooth' } );
	}

	function swap( url, html, selector, addEntry ) {
		var next = new DOMParser().parseFromString( html, 'text/html' );
		var incoming = next.querySelector( selector );
		var current = document.querySelector( selector );
		if ( ! incoming || ! current ) {
			console.warn( 'wp-spa: the new page has no "' + selector + '"; loading it in full' );
			loadFully( url.href );
			return false;
		}
		if ( addEntry ) {
			window.history.pushState( { url: url.href }, next.title, url.href );
		}
		shownPage = url.pathname + url.search;
		document.title = next.title;
		document.body.className = next.body ? next.body.className : document.body.className;
		var adopted = document.importNode( incoming, true );
		current.parentNode.replaceChild( adopted, current );
		adopted.classList.add( 'wp-spa-container' );
		adopted.classList.add( 'wp-spa-loading' );
		var oldBar = document.getElementById( 'wpadminbar' );
		var newBar = next.getElementById( 'wpadminbar' );
		if ( oldBar && newBar ) {
			oldBar.parentNode.replaceChild( document.importNode( newBar, true ), oldBar );
		}
		scrollAfterSwap( url );
		runScripts( adopted );
		if ( settings.adCompatibility ) {
			refreshAds( adopted, url );
		}
		progressBar.classList.remove( 'loading' );
		progressBar.classList.add( 'done' );
		window.setTimeout( function () {
			progressBar.classList.remove( 'done' );
		}, 600 );
		transitioning = false;
		dispatch( 'wp-spa:loaded', url.href );
		window.setTimeout( function () {
			adopted.classList.remove( 'wp-spa-loading' );
		}, 50 );
		return true;
	}

	function navigate( url, addEntry ) {
		if ( transitioning ) {
			return;
		}
		transitioning = true;
		progressBar.classList.remove( 'done' );
		progressBar.classList.add( 'loading' );
		var selector = findContainerSelector();
		if ( ! selector ) {
			loadFully( url.href );
			return;
		}
		document.querySelector( selector ).classList.add( 'wp-spa-loading' );
		dispatch( 'wp-spa:transition-start', url.href );
		var cached = pages.get( url.href );
		var page = typeof cached === 'string' ? Promise.resolve( cached ) : fetchPage( url.href ).then( function ( html ) {
			pages.set( url.href, html );
			return html;
		} );
		page.then( function ( html ) {
			try {
				swap( url, html, selector, addEntry );
			} catch ( e ) {
				console.error( 'wp-spa: swap failed', e );
				loadFully( url.href );
			}
		}, function () {
			loadFully( url.href );
		} );
	}

	function onClick( event ) {
		if ( event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey ) {
			return;
		}
		var found = eligibleLink( event.target );
		if ( ! found ) {
			return;
		}
		event.preventDefault();
		navigate( found.url, true );
	}

	function onHistory() {
		if ( window.location.pathname + window.location.search === shownPage ) {
			return;
		}
		var url = eligibleUrl( window.location.href );
		if ( url ) {
			navigate( url, false );
		} else {
			loadFully( window.location.href );
		}
	}

	function start() {
		progressBar = document.createElement( 'div' );
		progressBar.id = 'wp-spa-progress-bar';
		document.body.appendChild( progressBar );
		document.body.addEventListener( 'click', onClick );
		if ( settings.enablePrefetch ) {
			document.body.addEventListener( 'mouseover', prefetch, { passive: true } );
			document.body.addEventListener( 'touchstart', prefetch, { passive: true } );
		}
		window.addEventListener( 'popstate', onHistory );
	}

	if ( document.readyState === 'loading' ) {
		document.addEventListener( 'DOMContentLoaded', start );
	} else {
		start();
	}
}() );
